/*
 * Checks how lines with an element hiding separator become cosmetic rules, are refused with a
 * reason, or are left to be read as network rules. The main tests are tables of a line and its
 * expected outcome: expectOutcomes sends each line through RuleParser::parse and compares the
 * whole result, which the small builders at the top help to write. Other checks call parseCosmetic
 * and isValidSelector directly, to see one step by itself.
 */
#include "core/compiler/RuleParser.h"

#include <gtest/gtest.h>

#include <string>

namespace ovelix {
namespace {

// The false is the exception flag; unhide passes true and leaves the list of excluded domains
// empty.
CosmeticRule hide(std::string selector, std::vector<std::string> ifDomains = {},
    std::vector<std::string> unlessDomains = {})
{
    return CosmeticRule { std::move(selector), false, std::move(ifDomains), std::move(unlessDomains) };
}

CosmeticRule unhide(std::string selector, std::vector<std::string> ifDomains = {})
{
    return CosmeticRule { std::move(selector), true, std::move(ifDomains), {} };
}

ParseOutcome skipped(SkipReason reason) { return ParseOutcome::skipped(reason); }

// A rule converts implicitly to ParseOutcome, so rules and skips can stand in the same column of a
// table.
struct Case {
    const char* line;
    ParseOutcome expected;
};

void expectOutcomes(const std::vector<Case>& cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(RuleParser::parse(c.line), c.expected) << '"' << c.line << '"';
}

TEST(ElementHiding, SeparatorsAndDomains)
{
    // The domain part is split at commas, trimmed and lower-cased, and a "~" sends its entry to
    // unlessDomains. Empty entries and a lone "~" drop out, but order and repeats stay: "a.com,
    // b.com ,a.com" gives three entries. In the selector, outer spaces and one trailing comma are
    // removed.
    expectOutcomes({
        { "##.ad", hide(".ad") },
        { "#@#.ad", unhide(".ad") },
        { "example.com##.ad", hide(".ad", { "example.com" }) },
        { "Example.COM,~Www.Example.com##.ad", hide(".ad", { "example.com" }, { "www.example.com" }) },
        { "example.com#@#.ad", unhide(".ad", { "example.com" }) },
        { " , ,##.ad", hide(".ad") },
        { "~,a.com##.ad", hide(".ad", { "a.com" }) },
        { "a.com, b.com ,a.com##.ad", hide(".ad", { "a.com", "b.com", "a.com" }) },
        // Extended-CSS separators without extended selectors are plain hiding rules.
        { "a.com#?#.ad", hide(".ad", { "a.com" }) },
        { "a.com#@?#.ad", unhide(".ad", { "a.com" }) },
        // The first "#" starts no separator; the later "##" does.
        { "a.com#x##.ad", hide(".ad", { "a.com#x" }) },
        { "##.ad > .b,", hide(".ad > .b") },
        { "##  .ad  ", hide(".ad") },
        { "##a[href=\"x{y]\"]", hide("a[href=\"x{y]\"]") },
        { "##a[title='it\\'s']", hide("a[title='it\\'s']") },
        { "##div:not(.x):nth-child(2)", hide("div:not(.x):nth-child(2)") },
    });
    // The separator used leaves no trace in the rule, so both lines count as the same rule.
    EXPECT_EQ(RuleParser::parse("a.com#?#.ad"), RuleParser::parse("a.com##.ad"));
}

TEST(ElementHiding, RefusedLines)
{
    // The reasons show the order of the checks. An empty body is invalid whatever the separator,
    // so "a.com#%#" is invalid while the same separator with text is a scriptlet. "+js(" makes a
    // scriptlet, but "+ .ad" is only a selector that starts with a combinator. One domain entry
    // that cannot be read refuses the whole line, even beside a plain host.
    expectOutcomes({
        { "##", skipped(SkipReason::invalid) },
        { "a.com##   ", skipped(SkipReason::invalid) },
        { "a.com#%#", skipped(SkipReason::invalid) },
        { "a.com#%#window.x = 1", skipped(SkipReason::scriptlet) },
        { "a.com#@%#window.x = 1", skipped(SkipReason::scriptlet) },
        { "a.com##+js(set-constant, x, 1)", skipped(SkipReason::scriptlet) },
        { "a.com#@#+js(nobab)", skipped(SkipReason::scriptlet) },
        { "a.com##script:inject(abort.js)", skipped(SkipReason::scriptlet) },
        { "a.com#$#.ad { display: none }", skipped(SkipReason::unsupportedCosmetic) },
        { "a.com#@$#.ad { display: none }", skipped(SkipReason::unsupportedCosmetic) },
        { "a.com##^script:has-text(ad)", skipped(SkipReason::unsupportedCosmetic) },
        { "a.com##div:has-text(Sponsored)", skipped(SkipReason::unsupportedCosmetic) },
        { "a.com#?#div:-abp-contains(Ad)", skipped(SkipReason::unsupportedCosmetic) },
        { "a.com##div[-ext-has=\".ad\"]", skipped(SkipReason::unsupportedCosmetic) },
        { "a.com##.ad:style(opacity: 0)", skipped(SkipReason::unsupportedCosmetic) },
        { "a.com##.ad:remove()", skipped(SkipReason::unsupportedCosmetic) },
        { "##.ad {display:none}", skipped(SkipReason::unsupportedCosmetic) },
        { "##.ad[x", skipped(SkipReason::unsupportedCosmetic) },
        { "##.ad)", skipped(SkipReason::unsupportedCosmetic) },
        { "##.ad[x=\"y]", skipped(SkipReason::unsupportedCosmetic) },
        { "##.ad >", skipped(SkipReason::unsupportedCosmetic) },
        { "##+ .ad", skipped(SkipReason::unsupportedCosmetic) },
        { "##~ .ad", skipped(SkipReason::unsupportedCosmetic) },
        { "##,.ad", skipped(SkipReason::unsupportedCosmetic) },
        { "a.com,~/b\\.com/##.ad", skipped(SkipReason::unsupportedCosmetic) },
        { "a.com,b[1].com##.ad", skipped(SkipReason::unsupportedCosmetic) },
    });
}

// A domain part written as a regular expression holds "/", "|" or "$" and
// must still be read as element hiding (and refused), not as a network rule.
TEST(ElementHiding, RegularExpressionDomainsAreRefused)
{
    // The comma in "~/x{0,1}y/" also separates domains, yet the line must still be refused. In the
    // last case the body is judged before the domains, so the scriptlet reason wins.
    expectOutcomes({
        { "/^www\\.example[a-z0-9-]+\\.xyz$/##.banner", skipped(SkipReason::unsupportedCosmetic) },
        { "a.com,/^(ads|tracker)\\.example\\.(com|net)$/##.banner", skipped(SkipReason::unsupportedCosmetic) },
        { "~/x{0,1}y/#@#.banner", skipped(SkipReason::unsupportedCosmetic) },
        // Earlier steps still give their own reasons.
        { "/(\\d{0,1})?example\\.[a-z]{3,7}/##+js(nowoif)", skipped(SkipReason::scriptlet) },
    });
}

TEST(ElementHiding, LinesThatAreNetworkRules)
{
    // "/", "|" or "$" before the separator, with no regular-expression site.
    EXPECT_EQ(RuleParser::parseCosmetic("||a.com/page##x"), std::nullopt);
    // An empty optional means that the line is not element hiding and may be read as something
    // else. A skip would be a final answer.
    EXPECT_EQ(RuleParser::parseCosmetic("a.com$x##.ad"), std::nullopt);
    EXPECT_EQ(RuleParser::parseCosmetic("a.com#.ad"), std::nullopt);
    const ParseOutcome network = RuleParser::parse("||a.com/page#!ads##x");
    // Stops the test before the pointers below are followed if the line gave no rule.
    ASSERT_TRUE(network.isRule());
    EXPECT_TRUE(network.rule()->isNetwork());
    EXPECT_EQ(network.rule()->network()->pattern, "||a.com/page#!ads##x");
}

TEST(ElementHiding, SelectorSyntaxCheck)
{
    // Quotes shield brackets, so "(" inside an attribute value need not be closed, and inside
    // quotes a backslash keeps the next quote from ending the string. Counting brackets is not
    // enough: "a)(" has one of each but closes before it opens. The empty selector passes here,
    // while parse refuses a line with an empty body as invalid.
    const std::pair<const char*, bool> cases[] = {
        { "", true },
        { ".ad", true },
        { "a[href*=\"(\"]", true },
        { "a[title=\"}\"]", true },
        { "a[title=\"x\\\"]\"]", true },
        { "div:not([class])", true },
        { "a > b", true },
        { "a + b ~ c", true },
        { "a {", false },
        { "a[", false },
        { "a]", false },
        { "a)(", false },
        { "a(", false },
        { "a[x=\"y]", false },
        { "a[x='y]", false },
        { "a >", false },
        { "> a", false },
        { "a~", false },
        { ",a", false },
        { "a\\[", false }, // a backslash escapes nothing here
    };
    for (const auto& [selector, valid] : cases)
        EXPECT_EQ(RuleParser::isValidSelector(selector), valid) << selector;
}

} // namespace
} // namespace ovelix
