// The public filter lists parse without a crash, and what they give keeps the
// invariants the converter relies on.

#include "core/compiler/DomainNames.h"
#include "core/compiler/FilterListText.h"
#include "core/compiler/RuleParser.h"
#include "tools/filterparse/ListSummary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

namespace ovelix {
namespace {

const std::string kListsDir = OVELIX_FILTER_LISTS_DIR;

// A checkout whose data folder sits elsewhere configures the build with
// -DOVELIX_FILTER_LISTS_DIR; without the folder the list tests cannot run.
#define SKIP_WITHOUT_LISTS()                                                                             \
    if (!std::filesystem::is_directory(kListsDir))                                                       \
    GTEST_SKIP() << "no filter lists at " << kListsDir << " (set OVELIX_FILTER_LISTS_DIR)"

struct ListExpectation {
    const char* file;
    // Share of the lines handed to the rule parser that must become rules.
    double minimumRuleShare;
};

const ListExpectation kLists[] = {
    { "easylist.txt", 0.99 },
    { "ubo-filters.txt", 0.40 }, // mostly scriptlets, which content blockers cannot run
    { "ubo-badware.txt", 0.85 },
    { "ubo-privacy.txt", 0.35 },
    { "ubo-quick-fixes.txt", 0.25 },
    { "ubo-unbreak.txt", 0.70 },
};

bool hasAsciiUpper(std::string_view text)
{
    for (const char c : text) {
        if (c >= 'A' && c <= 'Z')
            return true;
    }
    return false;
}

void expectNetworkInvariants(const NetworkRule& rule)
{
    SCOPED_TRACE(::testing::PrintToString(rule));
    EXPECT_FALSE(containsNonASCII(rule.pattern));
    EXPECT_EQ(rule.pattern.find(' '), std::string::npos);
    EXPECT_TRUE(rule.types.isSubsetOf(subresourceTypes()));
    ResourceTypeSet negatable = subresourceTypes();
    negatable.insert(ResourceType::document);
    EXPECT_TRUE(rule.negatedTypes.isSubsetOf(negatable));
    for (const auto* domains : { &rule.ifDomains, &rule.unlessDomains }) {
        for (const std::string& domain : *domains) {
            EXPECT_FALSE(!domain.empty() && domain.front() == '/') << domain;
            EXPECT_FALSE(hasAsciiUpper(domain)) << domain;
        }
    }
    if (rule.elemhide || rule.generichide) {
        EXPECT_TRUE(rule.isException);
    }
}

void expectCosmeticInvariants(const CosmeticRule& rule)
{
    SCOPED_TRACE(::testing::PrintToString(rule));
    EXPECT_FALSE(rule.selector.empty());
    EXPECT_TRUE(RuleParser::isValidSelector(rule.selector));
    for (const std::string_view token : RuleParser::unsupportedCosmeticTokens)
        EXPECT_EQ(rule.selector.find(token), std::string::npos);
    for (const auto* domains : { &rule.ifDomains, &rule.unlessDomains }) {
        for (const std::string& domain : *domains) {
            ASSERT_FALSE(domain.empty());
            EXPECT_NE(domain.front(), '/');
            EXPECT_NE(domain.front(), '~');
            EXPECT_EQ(domain.find('['), std::string::npos);
            EXPECT_FALSE(hasAsciiUpper(domain)) << domain;
        }
    }
}

void expectRuleInvariants(const ParsedRule& rule)
{
    if (const NetworkRule* network = rule.network())
        expectNetworkInvariants(*network);
    else
        expectCosmeticInvariants(*rule.cosmetic());
}

class RealList : public ::testing::TestWithParam<ListExpectation> {};

TEST_P(RealList, ParsesWithinItsInvariants)
{
    SKIP_WITHOUT_LISTS();
    const ListExpectation& expectation = GetParam();
    const std::optional<std::string> text = readListFile(kListsDir + "/" + expectation.file);
    ASSERT_TRUE(text.has_value()) << "missing " << expectation.file << " in " << kListsDir;

    const ListSummary summary = summarizeList(*text);
    std::cout << formatSummary(expectation.file, summary);

    // Every active line is a rule, a skipped line or a "!" line, once.
    EXPECT_EQ(summary.rules() + summary.skippedLines() + summary.bangLines, summary.activeLines);
    const std::int64_t parsedLines = summary.activeLines - summary.bangLines;
    EXPECT_GE(static_cast<double>(summary.rules()), expectation.minimumRuleShare * static_cast<double>(parsedLines));
    // "!" comments are never counted as skipped; few other lines are comments.
    EXPECT_GT(summary.bangLines, 0);
    EXPECT_LE(summary.skipped(SkipReason::comment), 2);
    EXPECT_EQ(summary.parsed.unsupportedCount(), summary.skippedLines() - summary.skipped(SkipReason::comment));
    EXPECT_TRUE(summary.parsed.title.has_value());
    EXPECT_EQ(summary.parsed.version, "%timestamp%");

    for (const ParsedRule& rule : summary.parsed.rules)
        expectRuleInvariants(rule);
}

INSTANTIATE_TEST_SUITE_P(PublicLists, RealList, ::testing::ValuesIn(kLists),
    [](const ::testing::TestParamInfo<ListExpectation>& info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find('.'));
        for (char& c : name) {
            if (c == '-')
                c = '_';
        }
        return name;
    });

TEST(RealLists, MostLinesOfTheWholeSetBecomeRules)
{
    SKIP_WITHOUT_LISTS();
    ListSummary total;
    for (const ListExpectation& list : kLists) {
        const std::optional<std::string> text = readListFile(kListsDir + "/" + list.file);
        ASSERT_TRUE(text.has_value()) << list.file;
        total += summarizeList(*text);
    }
    std::cout << formatSummary("all lists", total);
    const std::int64_t parsedLines = total.activeLines - total.bangLines;
    EXPECT_GE(static_cast<double>(total.rules()), 0.85 * static_cast<double>(parsedLines));
    EXPECT_EQ(total.rules() + total.skippedLines(), parsedLines);
}

TEST(RealLists, EasyListGivesBothKindsOfRules)
{
    SKIP_WITHOUT_LISTS();
    const std::optional<std::string> text = readListFile(kListsDir + "/easylist.txt");
    ASSERT_TRUE(text.has_value());
    const ListSummary summary = summarizeList(*text);
    EXPECT_GT(summary.networkRules, 40000);
    EXPECT_GT(summary.cosmeticRules, 15000);
    EXPECT_EQ(summary.parsed.title, "EasyList");
}

// Lines made of the characters the grammar cares about, in random order,
// must give an outcome without a crash and keep the rule invariants.
TEST(RealLists, ArbitraryLinesKeepTheInvariants)
{
    const std::string_view pieces[] = {
        "#", "##", "#@#", "#?#", "#$#", "#%#", "@@", "$", "|", "||", "^", "/", "\\", ",", "~", "=", "!", "[", "]",
        "(", ")", "{", "\"", "'", " ", "\t", "a", "B", "3p", "1", ".", "com", "domain=", "~third-party", "script",
        "+js(", ":has-text(", "0.0.0.0 ", "::1 ", "\xC3\xBC", "\xE2\x80\xA8", "\xC2\xA0", "\xE3\x80\x80", "\xFF",
        "\xC3", "\x80", "\xE2\x84\xAA", "elemhide", "redirect=", "*",
    };
    std::mt19937 random(20251017);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 14);
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        for (int n = length(random); n > 0; --n)
            line += pieces[pick(random)];
        const ParseOutcome outcome = RuleParser::parse(line);
        if (const ParsedRule* rule = outcome.rule()) {
            SCOPED_TRACE(line);
            expectRuleInvariants(*rule);
        }
    }
}

TEST(FilterParseTool, PrintsTheCountsOfAList)
{
    SKIP_WITHOUT_LISTS();
    const std::string tool = std::string(OVELIX_BINARY_DIR) + "/tools/filterparse/filterparse";
    const std::string list = kListsDir + "/ubo-quick-fixes.txt";
    FILE* pipe = ::popen(("'" + tool + "' '" + list + "' 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);

    const ListSummary summary = summarizeList(*readListFile(list));
    EXPECT_EQ(output, formatSummary(list, summary));
    EXPECT_NE(output.find("scriptlet: " + std::to_string(summary.skipped(SkipReason::scriptlet))), std::string::npos);
}

TEST(FilterParseTool, ReportsAnUnreadableFile)
{
    const std::string tool = std::string(OVELIX_BINARY_DIR) + "/tools/filterparse/filterparse";
    FILE* pipe = ::popen(("'" + tool + "' /nonexistent/list.txt 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(output, "filterparse: cannot read /nonexistent/list.txt\n");
}

} // namespace
} // namespace ovelix
