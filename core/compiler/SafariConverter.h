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
#include <memory>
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
// none when it cannot be expressed, is too generic, or is not an expression
// WebKit compiles (contentBlockerAccepts).
std::optional<std::string> urlFilterRegex(const NetworkRule& rule);
// The same translation before WebKit's check.
std::optional<std::string> patternRegex(const NetworkRule& rule);

// The longest "url-filter" written: WebKit's compile time grows faster than
// the length of an expression (a literal of 8 KiB takes it seconds, 64 KiB
// minutes), and no rule of the public lists comes near this.
inline constexpr std::size_t kMaxUrlFilterLength = 2048;

// True when WebKit's content-extension expression parser accepts the
// expression: ASCII without NUL, at most kMaxUrlFilterLength bytes, balanced
// plain groups, a quantifier ("*", "+", "?", "{0,1}", "{0,}", "{1,}") only
// right after a character, class or group, bracket expressions closed and
// with ranges in order and no class escapes, "^" only first and "$" only
// last, no alternation, look-around, class escapes or word boundaries. One
// expression WebKit refuses makes it refuse the whole file.
bool contentBlockerAccepts(std::string_view filter);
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
// True when `site` is `outer` or one of its subdomains (by label).
bool siteInside(std::string_view site, std::string_view outer);
// The sites of `sites` that lie inside one of `outer`, in their order.
std::vector<std::string> sitesInside(std::span<const std::string> sites, std::span<const std::string> outer);
// The sites, as "*domain" patterns, on which an element-hiding exception
// ($generichide, $elemhide, $specifichide) stops hiding: the host of a
// "||host^" pattern, or the sites of a rule that matches every page; none when
// the rule names pages some other way (a path, an expression, excluded sites).
std::optional<std::vector<std::string>> hidingExceptionSites(const NetworkRule& rule);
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

// The same conversion fed one rule at a time, so that no list has to be held
// whole: first every rule of every source, in order, through `note` (the
// rules that cancel others), then all of them again, in the same order,
// through `add`. What it holds is bounded whatever the lists bring: rules
// beyond the rule limit are counted as dropped before their text is built.
class Conversion {
public:
    explicit Conversion(ConverterOptions options);
    ~Conversion();
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;

    // False when the rule is left out (counted as unsupported by the caller).
    bool note(const ParsedRule& rule);
    // False when the rule cannot be expressed; it is counted as unsupported.
    bool add(const ParsedRule& rule, BlockerSlot slot, bool blockDocuments);
    // The five files; the conversion is spent afterwards.
    ConversionResult finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace SafariConverter

} // namespace ovelix

template <>
struct std::hash<ovelix::SafariConverter::Trigger> {
    std::size_t operator()(const ovelix::SafariConverter::Trigger& trigger) const noexcept
    {
        return trigger.hashValue();
    }
};
