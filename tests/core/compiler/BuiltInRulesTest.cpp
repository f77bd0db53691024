// The rule texts built into the catalogue are compiled with every list, so
// each of their lines must become a rule.

#include "core/FilterCatalog.h"
#include "core/compiler/FilterListText.h"

#include <gtest/gtest.h>

namespace ovelix {
namespace {

// The tally of one parsed list; both fields must start at zero because countRules only increments
// them.
struct Counts {
    std::size_t network = 0;
    std::size_t cosmetic = 0;
};

Counts countRules(const ParsedList& list)
{
    Counts counts;
    // A rule that is not a network rule counts as cosmetic. The conditional yields the chosen
    // field itself, so the increment changes that field and not a copy.
    for (const ParsedRule& rule : list.rules)
        ++(rule.isNetwork() ? counts.network : counts.cosmetic);
    return counts;
}

TEST(BuiltInRules, EveryLineOfTheBuiltInRulesIsANetworkRule)
{
    const ParsedList list = FilterListText::parse(FilterCatalog::builtInRules());
    // On failure the message prints what the parser skipped, which points to the line to mend.
    EXPECT_TRUE(list.skipped.empty()) << ::testing::PrintToString(list.skipped);
    const Counts counts = countRules(list);
    // Nothing would be skipped if a rule vanished from the text, so the exact number is checked
    // too. It has to change together with the catalogue.
    EXPECT_EQ(counts.network, 20u);
    EXPECT_EQ(counts.cosmetic, 0u);
    for (const ParsedRule& rule : list.rules)
        EXPECT_FALSE(rule.network()->isException) << rule;
}

TEST(BuiltInRules, EveryLineOfTheVideoSiteRulesIsARule)
{
    const ParsedList list = FilterListText::parse(FilterCatalog::youtubeAdRules());
    EXPECT_TRUE(list.skipped.empty()) << ::testing::PrintToString(list.skipped);
    const Counts counts = countRules(list);
    EXPECT_EQ(counts.network, 4u);
    EXPECT_EQ(counts.cosmetic, 25u);
    for (const ParsedRule& rule : list.rules) {
        // The pointer is null for a network rule, so the domain check runs for the cosmetic ones,
        // and each of those must name at least one domain.
        if (const CosmeticRule* cosmetic = rule.cosmetic()) {
            EXPECT_FALSE(cosmetic->ifDomains.empty()) << rule;
        }
    }
}

} // namespace
} // namespace ovelix
