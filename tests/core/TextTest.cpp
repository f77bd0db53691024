#include "core/Text.h"

#include <gtest/gtest.h>

using namespace ovelix::text;

TEST(Text, TrimSets)
{
    struct Case {
        std::string input, all, spaces, newlines;
    } cases[] = {
        {"", "", "", ""},
        {"  a b \t", "a b", "a b", "  a b \t"},
        {"\n\r\na\n", "a", "\n\r\na\n", "a"},
        {"\t\n x \n\t", "x", "\n x \n", "\t\n x \n\t"},
        {"\u00a0\u2003x\u3000", "x", "x", "\u00a0\u2003x\u3000"},         // Zs: no-break, em and ideographic space
        {"\u2028x\u2029\u0085", "x", "\u2028x\u2029\u0085", "x"},          // line and paragraph separators, NEL
        {"\v\fx\v", "x", "\v\fx\v", "x"},                                  // vertical tab and form feed are newlines
        {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"}, // zero-width space is not white space
        {"é ", "é", "é", "é "},
        {" \xff ", "\xff", "\xff", " \xff "},                              // invalid bytes stay
        {" \u00a0 ", "", "", " \u00a0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trimWhitespaceAndNewlines(c.input), c.all);
        EXPECT_EQ(trimSpacesAndTabs(c.input), c.spaces);
        EXPECT_EQ(trimNewlines(c.input), c.newlines);
    }
}

TEST(Text, Lowercased)
{
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"Example.COM", "example.com"},
        {"ÄÖÜ", "äöü"},
        {"İstanbul", "i\u0307stanbul"}, // full mapping, not the Turkish locale
        {"ΟΔΟΣ", "οδος"},               // final sigma
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lowercased(c.input), c.expected) << c.input;
}

TEST(Text, GraphemeCount)
{
    struct Case {
        std::string input;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},
        {"e\u0301", 1},
        {"👍🏽", 1},
        {"👨‍👩‍👧", 1},
        {"🇩🇪🇫🇷", 2},
        {"日本語", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(graphemeCount(c.input), c.count) << c.input;
}

TEST(Text, Nfc)
{
    EXPECT_EQ(nfc("e\u0301"), "\u00e9");
    EXPECT_EQ(nfc("plain"), "plain");
    EXPECT_TRUE(nfcEquals("caf\u00e9", "cafe\u0301"));
    EXPECT_TRUE(nfcEquals("\u212b", "\u00c5")); // angstrom sign and A with ring
    EXPECT_FALSE(nfcEquals("cafe", "café"));
    EXPECT_FALSE(nfcEquals("a", "A"));
    // Differing where both have an ASCII character or end, however the rest goes.
    EXPECT_FALSE(nfcEquals("cafe\u0301", "caf"));
    EXPECT_FALSE(nfcEquals("caf", "cafe\u0301"));
    EXPECT_FALSE(nfcEquals("cafe\u0301 x", "cafx\u0301"));
    EXPECT_TRUE(nfcEquals("x caf\u00e9", "x cafe\u0301")); // differing at é and e: decided by the forms
    EXPECT_TRUE(nfcEquals("cafe\u0301\u0327", "caf\u0229\u0301")); // marks reordered, then composed
}
