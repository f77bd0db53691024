#pragma once

// Turns parsed filter rules into content-blocker rule files: one JSON array of
// {trigger, action} rules per blocker slot, in the format that WebKit's
// content-blocking engine compiles (on Linux, WebKitGTK's
// WebKitUserContentFilterStore).

#include "core/BlockerSlot.h"
#include "core/compiler/NetworkRule.h"
#include "core/compiler/ParsedRule.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ovelix {

// "Ads", "Privacy", ...: the slot's display title.
std::string_view blockerSlotTitle(BlockerSlot slot);
// "blocker-" + raw value + ".json".
std::string blockerSlotFileName(BlockerSlot slot);

// The rules of one list for one content blocker.
struct ConverterSource {
    // Receives the list's block rules and element-hiding rules.
    BlockerSlot slot = BlockerSlot::ads;
    // In list order.
    std::vector<ParsedRule> rules;
    // The list's plain rules also block page loads.
    bool blockDocuments = false;
};

// The settings of one conversion.
struct ConverterOptions {
    // Sites on which nothing is blocked, as the user typed them.
    std::vector<std::string> allowlist;
    // The privacy blocker gets a rule that blocks third-party cookies.
    bool blockThirdPartyCookies = false;
    // The most rules one blocker file is meant to hold.
    std::int64_t maxRulesPerBlocker = 150000;
    // The most selectors joined into one element-hiding rule.
    std::int64_t selectorBatchSize = 100;
    // Selectors that are never emitted.
    std::unordered_set<std::string> invalidSelectors;
};

// The result for one content blocker.
struct BlockerOutput {
    // The UTF-8 text of the blocker file.
    std::string json;
    // Rules in the file; 0 for the empty-blocker file.
    std::int64_t ruleCount = 0;
    // Rules left out to respect ConverterOptions::maxRulesPerBlocker.
    std::int64_t droppedForLimit = 0;

    friend bool operator==(const BlockerOutput&, const BlockerOutput&) = default;
};

struct ConversionResult {
    // One entry per slot after SafariConverter::convert.
    std::map<BlockerSlot, BlockerOutput> blockers;
    // Rules the converter cannot express.
    std::int64_t unsupported = 0;

    std::int64_t totalRules() const
    {
        std::int64_t total = 0;
        for (const auto& [slot, output] : blockers)
            total += output.ruleCount;
        return total;
    }
};

namespace SafariConverter {

// The groups converted network rules are sorted into before a file is
// assembled. 0-2 are block sections, 3-5 exception sections.
enum class Section : std::uint8_t {
    blocks = 0,
    documentBlocks = 1,
    importantBlocks = 2,
    exceptions = 3,
    generichideExceptions = 4,
    pageExceptions = 5,
};

inline constexpr std::array<Section, 6> allSections {
    Section::blocks,     Section::documentBlocks,        Section::importantBlocks,
    Section::exceptions, Section::generichideExceptions, Section::pageExceptions,
};

// None outside 0...5.
std::optional<Section> sectionFromRaw(std::int64_t raw);
inline bool isBlockSection(Section section) { return static_cast<int>(section) <= 2; }

// Which loads one rule applies to.
struct Trigger {
    std::string urlFilter;
    bool caseSensitive = false;
    std::optional<std::vector<std::string>> resourceTypes;
    // "third-party" or "first-party".
    std::optional<std::string> loadType;
    std::optional<std::vector<std::string>> ifDomain;
    std::optional<std::vector<std::string>> unlessDomain;
    std::optional<std::vector<std::string>> ifTopURL;
    // "top-frame" or "child-frame".
    std::optional<std::string> loadContext;

    Trigger() = default;
    // A fresh trigger: only the URL filter set.
    explicit Trigger(std::string filter) : urlFilter(std::move(filter)) {}

    friend bool operator==(const Trigger&, const Trigger&) = default;
    std::size_t hashValue() const;
};

// What a rule does with the loads its trigger matches.
struct Action {
    enum class Kind : std::uint8_t { block, blockCookies, ignorePreviousRules, cssDisplayNone };
    Kind kind = Kind::block;
    // Only for cssDisplayNone.
    std::string selector;

    static Action block() { return { Kind::block, {} }; }
    static Action blockCookies() { return { Kind::blockCookies, {} }; }
    static Action ignorePreviousRules() { return { Kind::ignorePreviousRules, {} }; }
    static Action cssDisplayNone(std::string selector) { return { Kind::cssDisplayNone, std::move(selector) }; }
};

// ---- Rule and file text --------------------------------------------------

// One rule as compact JSON with its members in the format's fixed order.
std::string ruleJSON(const Trigger& trigger, const Action& action);
// A JSON string literal, quotes included; "/" and non-ASCII text unescaped.
std::string jsonStringLiteral(std::string_view text);
std::string jsonStringArray(std::span<const std::string> strings);

// The fixed rules that come from no list.
Trigger cookieTrigger();
Trigger topFrameGuardTrigger();
// For the site's ASCII form.
Trigger allowlistTrigger(std::string_view asciiSite);
Trigger placeholderTrigger();
// The file written for a blocker that has no rules of its own.
std::string emptyBlockerJSON();
// "[\n" + rules joined by ",\n" + "\n]"; the rules must not be empty.
std::string blockerFileJSON(std::span<const std::string> rules);

// ---- URL patterns ---------------------------------------------------------

// The "url-filter" expression of a rule's pattern or regular expression;
// none when it cannot be expressed or is too generic.
std::optional<std::string> urlFilterRegex(const NetworkRule& rule);
// The subset of a regular expression that the content blocker understands,
// rewritten into its syntax; none for anything outside it.
std::optional<std::string> translateRegex(std::string_view expression);

// ---- Network rule triggers -----------------------------------------------

// A filter-list domain "name.*" stands for name under each of these.
inline constexpr std::array<std::string_view, 39> wildcardTLDs {
    "com", "net", "org",   "co.uk",  "de", "fr", "es", "it",     "nl",    "ca",     "com.au", "co.in", "in",
    "co.jp", "jp", "com.br", "ru",    "pl", "se", "ch", "at",     "be",    "com.mx", "co.nz",  "ie",    "pt",
    "dk",  "no",  "fi",    "cz",     "com.tr", "co.kr", "co.za", "com.ar", "gr", "hu", "ro", "us", "eu",
};

using SectionedTrigger = std::pair<Section, Trigger>;

// The triggers that express a network rule, each with the section it goes to;
// none when the rule cannot be expressed, an empty list when it yields no rule.
std::optional<std::vector<SectionedTrigger>> networkTriggers(const NetworkRule& rule, bool blockDocuments);
// The content blocker's "*domain" patterns for a rule's domains; none when one
// of them cannot be expressed.
std::optional<std::vector<std::string>> blockerDomains(std::span<const std::string> domains);
// Raw values of the set's members.
std::vector<std::string> resourceTypeNames(ResourceTypeSet types);
// Raw values sorted ascending, then "document" when `withDocument` is set.
std::vector<std::string> resourceTypeList(ResourceTypeSet types, bool withDocument);

// ---- Assembly -------------------------------------------------------------

// Consecutive runs of at most `batchSize` selectors; none for a size below 1.
std::vector<std::span<const std::string>> selectorBatches(std::int64_t batchSize,
                                                          std::span<const std::string> selectors);

// All five blocker files from the sources, in slot order. Never fails: rules
// it cannot express are counted in `unsupported` and left out.
ConversionResult convert(std::span<const ConverterSource> sources, const ConverterOptions& options);

} // namespace SafariConverter

} // namespace ovelix

template <>
struct std::hash<ovelix::SafariConverter::Trigger> {
    std::size_t operator()(const ovelix::SafariConverter::Trigger& trigger) const noexcept
    {
        return trigger.hashValue();
    }
};
