// URL patterns and regular expressions as content-blocker "url-filter" expressions.

#include "core/compiler/SafariConverter.h"

#include <gtest/gtest.h>

using namespace ovelix;
using SafariConverter::translateRegex;
using SafariConverter::urlFilterRegex;

namespace {

constexpr const char* kNone = nullptr;

struct PatternCase {
    const char* pattern;
    const char* expected;            // without domains; kNone for a refusal
    const char* expectedWithDomain;  // with an ifDomains entry
};

std::optional<std::string> filterOf(const char* pattern, bool withDomain = false, bool isRegex = false)
{
    NetworkRule rule(pattern);
    rule.isRegex = isRegex;
    if (withDomain)
        rule.ifDomains = { "example.com" };
    return urlFilterRegex(rule);
}

void expectFilter(const std::optional<std::string>& actual, const char* expected, const std::string& context)
{
    if (expected == kNone)
        EXPECT_EQ(actual, std::nullopt) << context;
    else
        EXPECT_EQ(actual, std::optional<std::string>(expected)) << context;
}

} // namespace

TEST(UrlFilterTest, PatternShapes)
{
    const PatternCase cases[] = {
        // Domain anchor, with the three forms of a separator.
        { "||ads.example^", R"(^[^:]+://+([^:/]+\.)?ads\.example[/:])", nullptr },
        { "||ads.example/banner^", R"(^[^:]+://+([^:/]+\.)?ads\.example/banner([^a-zA-Z0-9_.%-].*)?$)", nullptr },
        { "||ads.example^|", R"(^[^:]+://+([^:/]+\.)?ads\.example[/:]$)", nullptr },
        { "||ads.example^x", R"(^[^:]+://+([^:/]+\.)?ads\.example[^a-zA-Z0-9_.%-]x)", nullptr },
        { "||ad-x_1.example^", R"(^[^:]+://+([^:/]+\.)?ad-x_1\.example[/:])", nullptr },
        { "||ads.example:8080^", R"(^[^:]+://+([^:/]+\.)?ads\.example:8080([^a-zA-Z0-9_.%-].*)?$)", nullptr },
        { "||ab", R"(^[^:]+://+([^:/]+\.)?ab)", nullptr },
        // Start and end anchors.
        { "|/ads/x.js|", R"(^/ads/x\.js$)", nullptr },
        { "|https://a.example/", R"(^https://a\.example/)", nullptr },
        { "ads*|", R"(ads.*$)", nullptr },
        // Stars and separators in the middle.
        { "/banner/*/img^", R"(/banner/.*/img([^a-zA-Z0-9_.%-].*)?$)", nullptr },
        { "*/ad-frame.*", R"(/ad-frame\.)", nullptr },
        { "-ad-", "-ad-", nullptr },
        { "a%2F/b", "a%2F/b", nullptr },
        { "x|y|z", R"(x\|y\|z)", nullptr },
        { "a+b?c$d(e)[f]{g}\\", R"(a\+b\?c\$d\(e\)\[f\]\{g\}\\)", nullptr },
        // Too generic without a site, accepted with one.
        { "ad", kNone, "ad" },
        { "^ad^", kNone, R"([^a-zA-Z0-9_.%-]ad([^a-zA-Z0-9_.%-].*)?$)" },
        // Nothing left after the anchors and stars.
        { "||", kNone, kNone },
        { "|", kNone, kNone },
        { "**", kNone, kNone },
        { "***", kNone, kNone },
        { "|*", kNone, kNone },
        { "*", ".*", ".*" },
        { "", ".*", ".*" },
        // Characters a content blocker cannot match.
        { "ads example", kNone, kNone },
        { "||bücher.example^", kNone, kNone },
    };
    for (const PatternCase& c : cases) {
        expectFilter(filterOf(c.pattern), c.expected, std::string("pattern ") + c.pattern);
        const char* withDomain = c.expectedWithDomain ? c.expectedWithDomain : c.expected;
        expectFilter(filterOf(c.pattern, true), withDomain, std::string("pattern with a site ") + c.pattern);
    }
}

TEST(UrlFilterTest, OnlySitesTheRuleIsLimitedToLiftTheGenericCheck)
{
    NetworkRule rule("ad");
    rule.unlessDomains = { "example.com" };
    EXPECT_EQ(urlFilterRegex(rule), std::nullopt);
}

TEST(UrlFilterTest, RegularExpressions)
{
    const std::pair<const char*, const char*> cases[] = {
        { R"(banner\d+\.gif)", R"(banner[0-9]+\.gif)" },
        { R"([a-z]+\/track\?id=)", R"([a-z]+/track\?id=)" },
        { R"([\w-]+-ad$)", R"([a-zA-Z0-9_-]+-ad$)" },
        { R"([\d]x)", R"([0-9]x)" },
        { R"(\w+)", R"([a-zA-Z0-9_]+)" },
        { R"(^\/ads\/)", R"(^/ads/)" },
        { R"([^/]+\.js)", R"([^/]+\.js)" },
        { R"(a(b)*c)", R"(a(b)*c)" },
        { R"([|{}(?])", R"([|{}(?])" },
        { R"(\.\?\+\*\(\)\[\]\{\}\|\^\$\\\-)", R"(\.\?\+\*\(\)\[\]\{\}\|\^\$\\\-)" },
        { "a", "a" },
        { R"(ad(s|vert))", kNone },
        { R"(ad{2})", kNone },
        { R"(a}b)", kNone },
        { R"((?:ad)x)", kNone },
        { R"(ad(?=x))", kNone },
        { R"(ads\s)", kNone },
        { R"(\bads)", kNone },
        { R"(a\1)", kNone },
        { R"(a\)", kNone },
        { R"([abc)", kNone },
        { R"(a$b)", kNone },
        { R"(a^b)", kNone },
        { "", kNone },
        { "b\xC3\xBC" "cher", kNone },
    };
    for (const auto& [expression, expected] : cases) {
        expectFilter(translateRegex(expression), expected, std::string("expression ") + expression);
        // A regular-expression rule gives the translation and skips the generic check.
        expectFilter(filterOf(expression, false, true), expected, std::string("rule ") + expression);
    }
}
