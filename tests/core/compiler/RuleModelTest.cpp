/*
 * Checks the value types that rule parsing hands on: the text forms of resource types and skip
 * reasons, and what equality and hashing of rules and outcomes take into account. The enum tests
 * turn text into a value and back. The rule tests start from one baseline and change one thing at
 * a time, so that a failure points at a single cause. The tests share no state, as sampleRule
 * builds a new rule on each call.
 */
#include "core/compiler/ParseOutcome.h"
#include "core/compiler/ResourceType.h"
#include "core/compiler/SkipReason.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace ovelix {
namespace {

TEST(ResourceType, RawValuesRoundTripAndMatchExactly)
{
    // Near misses stand beside the real names. The raw name is "style-sheet", so "stylesheet"
    // gives no value here, although the rule parser accepts that spelling as an option name.
    const std::pair<const char*, std::optional<ResourceType>> cases[] = {
        { "document", ResourceType::document }, { "image", ResourceType::image },
        { "style-sheet", ResourceType::styleSheet }, { "script", ResourceType::script },
        { "font", ResourceType::font }, { "media", ResourceType::media }, { "fetch", ResourceType::fetch },
        { "websocket", ResourceType::websocket }, { "ping", ResourceType::ping }, { "other", ResourceType::other },
        { "popup", ResourceType::popup }, { "stylesheet", std::nullopt }, { "Image", std::nullopt },
        { "", std::nullopt }, { "image ", std::nullopt },
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(resourceTypeFromRaw(raw), expected);
        // Only a known name can be turned back into text, since dereferencing an empty optional is
        // undefined.
        if (expected) {
            EXPECT_EQ(rawValue(*expected), raw);
        }
    }
    // The count and both ends fix the shape of the list, so adding or moving a type there fails
    // here first.
    ASSERT_EQ(allResourceTypes.size(), 11u);
    EXPECT_EQ(allResourceTypes.front(), ResourceType::document);
    EXPECT_EQ(allResourceTypes.back(), ResourceType::popup);
}

TEST(ResourceType, SubresourceTypesAreTheNineButDocumentAndPopup)
{
    const ResourceTypeSet subresources = subresourceTypes();
    // 9 is the 11 listed types less document and popup. The loop below then names the type that is
    // absent.
    EXPECT_EQ(subresources.size(), 9u);
    EXPECT_FALSE(subresources.contains(ResourceType::document));
    EXPECT_FALSE(subresources.contains(ResourceType::popup));
    for (const ResourceType type : allResourceTypes) {
        if (type != ResourceType::document && type != ResourceType::popup) {
            EXPECT_TRUE(subresources.contains(type)) << type;
        }
    }
}

TEST(SkipReason, RawValuesAreTheCaseNames)
{
    for (const SkipReason reason : allSkipReasons)
        EXPECT_EQ(skipReasonFromRaw(rawValue(reason)), reason);
    // A round trip passes with any consistent spelling, so one literal is pinned as well.
    EXPECT_EQ(rawValue(SkipReason::unsupportedCosmetic), "unsupportedCosmetic");
    EXPECT_EQ(skipReasonFromRaw("Comment"), std::nullopt);
}

NetworkRule sampleRule()
{
    // The baseline sets optional fields and two ifDomains entries, so that the changes below have
    // something to clear, flip, swap or move.
    NetworkRule rule("||ads.example^");
    rule.thirdParty = true;
    rule.types.insert(ResourceType::script);
    rule.types.insert(ResourceType::image);
    rule.ifDomains = { "a.com", "b.com" };
    rule.unlessDomains = { "c.com" };
    rule.important = true;
    return rule;
}

TEST(NetworkRule, EqualityAndHashCoverEveryField)
{
    const NetworkRule base = sampleRule();
    using Change = void (*)(NetworkRule&);
    // thirdParty has three states, true, false and unset, so the baseline's true is changed to
    // both others. The moved domain turns { a.com, b.com } and { c.com } into { a.com } and {
    // c.com, b.com }: the same names, but another rule.
    const std::pair<const char*, Change> changes[] = {
        { "pattern letter case", [](NetworkRule& r) { r.pattern = "||ADS.example^"; } },
        { "isException", [](NetworkRule& r) { r.isException = true; } },
        { "isRegex", [](NetworkRule& r) { r.isRegex = true; } },
        { "matchCase", [](NetworkRule& r) { r.matchCase = true; } },
        { "thirdParty false", [](NetworkRule& r) { r.thirdParty = false; } },
        { "thirdParty none", [](NetworkRule& r) { r.thirdParty.reset(); } },
        { "types", [](NetworkRule& r) { r.types.insert(ResourceType::font); } },
        { "negatedTypes", [](NetworkRule& r) { r.negatedTypes.insert(ResourceType::font); } },
        { "ifDomains order", [](NetworkRule& r) { std::swap(r.ifDomains[0], r.ifDomains[1]); } },
        { "unlessDomains", [](NetworkRule& r) { r.unlessDomains.clear(); } },
        { "domain moved between lists", [](NetworkRule& r) { r.unlessDomains.push_back(r.ifDomains.back()); r.ifDomains.pop_back(); } },
        { "important", [](NetworkRule& r) { r.important = false; } },
        { "document", [](NetworkRule& r) { r.document = true; } },
        { "subdocument", [](NetworkRule& r) { r.subdocument = true; } },
        { "elemhide", [](NetworkRule& r) { r.elemhide = true; } },
        { "generichide", [](NetworkRule& r) { r.generichide = true; } },
        { "popup", [](NetworkRule& r) { r.popup = true; } },
        { "all", [](NetworkRule& r) { r.all = true; } },
        { "badfilter", [](NetworkRule& r) { r.badfilter = true; } },
    };
    // A lookup needs an equal hash and an equal rule, so a chance hash collision cannot make these
    // checks fail.
    std::unordered_set<NetworkRule> set { base };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        NetworkRule changed = base;
        change(changed);
        EXPECT_NE(changed, base);
        EXPECT_FALSE(set.contains(changed));
    }
    // Types are a set: the order they were added in does not matter.
    NetworkRule reordered = base;
    // The set is emptied first, because inserting types it already holds would not test another
    // order.
    reordered.types = {};
    reordered.types.insert(ResourceType::image);
    reordered.types.insert(ResourceType::script);
    EXPECT_EQ(reordered, base);
    // Equal rules must have equal hashes, or an unordered_set would miss a rule it holds.
    EXPECT_EQ(std::hash<NetworkRule> {}(reordered), std::hash<NetworkRule> {}(base));
    EXPECT_TRUE(set.contains(reordered));
}

TEST(CosmeticRule, ExceptionFlagAndDomainOrderTakePartInEquality)
{
    const CosmeticRule hide { ".ad", false, { "a.com", "b.com" }, {} };
    CosmeticRule exception = hide;
    exception.isException = true;
    CosmeticRule reordered = hide;
    // The same hosts in another order make a different rule, as with the domain lists of
    // NetworkRule.
    std::swap(reordered.ifDomains[0], reordered.ifDomains[1]);
    EXPECT_NE(hide, exception);
    EXPECT_NE(hide, reordered);
    EXPECT_EQ(hide, (CosmeticRule { ".ad", false, { "a.com", "b.com" }, {} }));
}

TEST(ParseOutcome, EqualOnlyForTheSameCaseAndContents)
{
    // Both hold the text "x", so only the kind of rule can make them differ.
    const ParseOutcome network = NetworkRule("x");
    const ParseOutcome cosmetic = CosmeticRule { "x", false, {}, {} };
    EXPECT_EQ(network, ParseOutcome(NetworkRule("x")));
    EXPECT_NE(network, cosmetic);
    EXPECT_NE(network, ParseOutcome(NetworkRule("y")));
    EXPECT_EQ(ParseOutcome::skipped(SkipReason::comment), ParseOutcome(SkipReason::comment));
    EXPECT_NE(ParseOutcome::skipped(SkipReason::comment), ParseOutcome::skipped(SkipReason::invalid));
    EXPECT_NE(network, ParseOutcome::skipped(SkipReason::comment));
}

} // namespace
} // namespace ovelix
