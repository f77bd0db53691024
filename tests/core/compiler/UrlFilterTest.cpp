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

// What WebKit's content-extension expression parser accepts, as WebKitGTK's
// own compiler (tools/blockercheck) answered for each of these expressions
// written alone into a file next to one good rule: it refuses the whole file
// for each refused one.
TEST(UrlFilterTest, ExpressionsAsWebKitAcceptsThem)
{
    const struct {
        std::string expression;
        bool accepted;
    } cases[] = {
        // Groups: balanced, plain or non-capturing; no look-around.
        { "ads(banner", false }, { "ab)c", false }, { "(a)", true }, { "((a))+", true }, { "()x", true },
        { "(?:a)x", true }, { "x(?=a)", false }, { "x(?!a)", false }, { "(a$)", false }, { "(^a)", false },
        // Quantifiers only after a character, class or group.
        { "+abc", false }, { "^*x", false }, { "a**bc", false }, { "*abc", false }, { "?x", false },
        { "a+*", false }, { "a?+", false }, { "a*?b", true }, { "a??", true }, { "(a*)*", true },
        { "a{2}", false }, { "a{0,1}", true }, { "a{1,}", true }, { "a{,2}", true }, { "a{", true }, { "a}", true },
        // Bracket expressions: closed, ranges in order, no class escapes.
        { "[z-a]x", false }, { "[a-]x", true }, { "[-a]x", true }, { "[]a]", true }, { "[^a-zA-Z0-9_.%-]", true },
        { "[\\.]", true }, { "[a\\-z]", true }, { "[\\]]", true }, { "[\\d]", false }, { "[\\w]", false },
        { "[\\s]", false }, { "a[", false },
        // Anchors only at the ends; no alternation.
        { "^a", true }, { "a$", true }, { "^", true }, { "$", true }, { "^$", true }, { "a^", false },
        { "$a", false }, { "a|b", false }, { "(a|b)", false },
        // Escapes: punctuation stands for itself; classes and word boundaries are refused.
        { "\\/", true }, { "\\.", true }, { "\\-", true }, { "\\\\", true }, { "\\[", true }, { "\\d", false },
        { "\\w", false }, { "\\s", false }, { "\\D", false }, { "\\b", false }, { "\\B", false }, { "a\\", false },
        // Characters: ASCII without NUL; control characters pass.
        { std::string("a\0b", 3), false }, { "a\tb", true }, { "a\x01" "b", true }, { "\xC3\xA9", false },
        { "\x80", false },
        // Length: WebKit compiles 2 KiB in under a second, 64 KiB not within minutes.
        { std::string(2048, 'a'), true }, { std::string(2049, 'a'), false }, { std::string(1 << 20, 'a'), false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafariConverter::contentBlockerAccepts(c.expression), c.accepted)
            << c.expression.substr(0, 40) << " (" << c.expression.size() << " bytes)";
}

// A rule whose expression WebKit would refuse is left out, whatever way it
// was written: as a regular expression or as a pattern.
TEST(UrlFilterTest, RulesWebKitWouldRefuseAreLeftOut)
{
    for (const char* expression : { "ads(banner", "ab)c", "+abc", "^*x", "a**bc", "[z-a]x", "a*+" })
        EXPECT_EQ(filterOf(expression, false, true), std::nullopt) << expression;
    EXPECT_EQ(filterOf(std::string(2100, 'a').c_str()), std::nullopt);
    EXPECT_EQ(filterOf("ads\x01track"), std::optional<std::string>("ads\x01track"));
    EXPECT_EQ(filterOf("/ads\\/x+y/", false, false), std::optional<std::string>("/ads\\\\/x\\+y/"));
}
