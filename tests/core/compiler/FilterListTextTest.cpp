/*
 * Feeds small list texts to the parser and compares the whole result: rules, include paths, header
 * fields and the count of skipped lines per reason. Parsing is a pure step from text to
 * `ParsedList`, so the cases share no state and can run in any order. `headerValue`, which reads
 * one key from one line, is also checked directly for its exact spelling rules.
 */
#include "core/compiler/FilterListText.h"

#include <gtest/gtest.h>

namespace ovelix {
namespace {

TEST(FilterListText, EmptyAndCommentOnlyTexts)
{
    // Lines that start with "!" leave no trace, not even in the skip counts, so the commented text
    // must equal a default `ParsedList` just as the empty one does.
    for (const char* text : { "", "! just a comment\n!another\n!\n" }) {
        SCOPED_TRACE(text);
        const ParsedList list = FilterListText::parse(text);
        EXPECT_EQ(list, ParsedList {});
        EXPECT_EQ(list.unsupportedCount(), 0);
    }
}

TEST(FilterListText, CollectsRulesCountsAndIncludes)
{
    const ParsedList list = FilterListText::parse(
        "[Adblock Plus 2.0]\n"
        "! Title: Sample\n"
        "||ads.example^\n"
        "# hosts comment\n"
        "example.com##.ad\n"
        "||a.com^$csp=x\n"
        "||b.com^$redirect-rule=x\n"
        "a.com##+js(x)\n"
        "!#include extra.txt\n"
        "!#include   \t \n"
        "!#include\tnot-an-include.txt\n"
        "!#includebare\n"
        "!#if env_firefox\n"
        "! Version: hidden\n"
        "!#include hidden.txt\n"
        "||hidden.example^\n"
        "!#endif\n"
        "  ! indented comment\n");
    ASSERT_EQ(list.rules.size(), 2u);
    EXPECT_EQ(list.rules[0], ParsedRule(NetworkRule("||ads.example^")));
    EXPECT_EQ(list.rules[1], ParsedRule(CosmeticRule { ".ad", false, { "example.com" }, {} }));
    // A space must follow "!#include" directly: the tab form and "!#includebare" are no includes.
    // A path of blanks is kept as an empty string.
    EXPECT_EQ(list.includes, (std::vector<std::string> { "extra.txt", "" }));
    EXPECT_EQ(list.title, "Sample");
    // The version stands inside the "env_firefox" block, whose condition is false here, so its
    // header, include and rule all vanish without being counted.
    EXPECT_EQ(list.version, std::nullopt);
    // The three comments are the "[Adblock Plus 2.0]" line, the "#" line and the indented "!"
    // line. `unsupportedCount` leaves comments out, hence 2 + 1 = 3 below.
    const std::map<SkipReason, std::int64_t> expectedSkips {
        { SkipReason::comment, 3 }, { SkipReason::unsupportedOption, 2 }, { SkipReason::scriptlet, 1 },
    };
    EXPECT_EQ(list.skipped, expectedSkips);
    EXPECT_EQ(list.unsupportedCount(), 3);
}

TEST(FilterListText, HeaderFields)
{
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> title;
        std::optional<std::string> version;
    };
    // "Version" and "Last modified" fill the same field, and the first one with a value wins. A
    // blank value does not claim its field, so a later title still can. The bytes E3 80 80 are an
    // ideographic space, which is trimmed like ASCII blanks.
    const Case cases[] = {
        { "title and version", "! Title: EasyList\n! Version: 202510011200", "EasyList", "202510011200" },
        { "values are trimmed", "! Title: \t My List \xE3\x80\x80\n! Version:  1 ", "My List", "1" },
        { "blank title leaves it unset", "! Title:   \n! Title: Second", "Second", std::nullopt },
        { "first title wins", "! Title: First\n! Title: Second", "First", std::nullopt },
        { "version before title is kept", "! Version: 7\n! Title: T", "T", "7" },
        { "last modified before version", "! Last modified: %timestamp%\n! Version: 9", std::nullopt, "%timestamp%" },
        { "no space after the bang", "!Title: X\n!Version: 1", std::nullopt, std::nullopt },
        { "key in another letter case", "! title: X\n! VERSION: 1", std::nullopt, std::nullopt },
        { "key without colon", "! Title X", std::nullopt, std::nullopt },
        { "hyphenated key is another key", "! Last-modified: 1", std::nullopt, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedList list = FilterListText::parse(c.text);
        EXPECT_EQ(list.title, c.title);
        EXPECT_EQ(list.version, c.version);
    }
}

TEST(FilterListText, LeadingByteOrderMarkIsNotPartOfTheFirstLine)
{
    const ParsedList headed = FilterListText::parse("\xEF\xBB\xBF! Title: Marked\n||a.com^");
    EXPECT_EQ(headed.title, "Marked");
    EXPECT_EQ(headed.rules.size(), 1u);
    // With the mark left on, the line would no longer begin with "||" and the rule would differ
    // from the plain one.
    const ParsedList ruled = FilterListText::parse("\xEF\xBB\xBF||a.com^");
    EXPECT_EQ(ruled.rules, (std::vector<ParsedRule> { NetworkRule("||a.com^") }));
    EXPECT_TRUE(ruled.skipped.empty());
}

TEST(FilterListText, HeaderValue)
{
    // Exactly one space must stand between "!" and the key, while the space after the colon is
    // optional. An empty value reads as no value.
    EXPECT_EQ(FilterListText::headerValue("Title", "! Title: A"), "A");
    EXPECT_EQ(FilterListText::headerValue("Title", "! Title:A"), "A");
    EXPECT_EQ(FilterListText::headerValue("Title", "! Title:"), std::nullopt);
    EXPECT_EQ(FilterListText::headerValue("Title", "!  Title: A"), std::nullopt);
    EXPECT_EQ(FilterListText::headerValue("Title", "! Titles: A"), std::nullopt);
    EXPECT_EQ(FilterListText::headerValue("Title", "# Title: A"), std::nullopt);
}

} // namespace
} // namespace ovelix
