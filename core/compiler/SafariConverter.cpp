// Assembly of the five blocker files. The content-blocking engine applies a
// file's rules in order, and an "ignore-previous-rules" rule cancels only the
// matching rules above it: the order of the groups in a file decides which
// exceptions override what.

#include "core/compiler/SafariConverter.h"

#include "core/HostChecks.h"
#include "core/Text.h"
#include "core/compiler/DomainNames.h"
#include "core/compiler/TextScan.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

namespace ovelix::SafariConverter {

namespace {

constexpr std::size_t kMaxHostLength = 253;

struct SpecificGroup {
    std::vector<std::string> patterns;
    std::vector<std::string> selectors;
};

// What one conversion gathers for one slot.
struct SlotRules {
    // Deques keep their texts in place as they grow, so the sets of texts
    // seen can hold views of them instead of second copies.
    std::array<std::deque<std::string>, 3> sections; // blocks, documentBlocks, importantBlocks
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> genericSelectors;
    std::vector<std::pair<std::string, std::vector<std::string>>> genericWithUnless;
    std::unordered_map<std::string, SpecificGroup> specific;
    std::vector<std::string> specificOrder;
    std::unordered_set<std::string> seenSelectors;
};

struct ConversionState {
    std::unordered_set<NetworkRule> cancelled;
    std::unordered_set<std::string> exceptedSelectors;
    std::unordered_map<std::string, std::unordered_set<std::string>> exceptedDomains;
    std::array<std::deque<std::string>, 3> exceptionSections; // exceptions, generichide, page
    std::unordered_set<std::string_view> exceptionSeen;
    std::int64_t unsupported = 0;
};

std::size_t exceptionIndex(Section section)
{
    return static_cast<std::size_t>(section) - static_cast<std::size_t>(Section::exceptions);
}

std::string joinSelectors(std::span<const std::string> selectors)
{
    std::size_t size = 0;
    for (const std::string& selector : selectors)
        size += selector.size() + 2;
    std::string joined;
    joined.reserve(size);
    for (std::size_t i = 0; i < selectors.size(); ++i) {
        if (i > 0)
            joined += ", ";
        joined += selectors[i];
    }
    return joined;
}

std::string domainKey(std::vector<std::string> patterns)
{
    std::sort(patterns.begin(), patterns.end());
    std::string key;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (i > 0)
            key += ',';
        key += patterns[i];
    }
    return key;
}

// Selectors may not nest ":has()" in ":has()". WebKit refuses such a
// selector, and with it the whole list of selectors it was batched with,
// without an error: one such rule would silently switch off a hundred others.
bool nestsHas(std::string_view selector)
{
    std::vector<int> hasDepths;
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < selector.size(); ++i) {
        const char c = selector[i];
        if (quote) {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(') {
            ++depth;
            const bool has = i >= 4 && selector[i - 4] == ':' && textscan::asciiLower(selector[i - 3]) == 'h'
                             && textscan::asciiLower(selector[i - 2]) == 'a'
                             && textscan::asciiLower(selector[i - 1]) == 's';
            if (has) {
                if (!hasDepths.empty())
                    return true;
                hasDepths.push_back(depth);
            }
        } else if (c == ')') {
            if (!hasDepths.empty() && hasDepths.back() == depth)
                hasDepths.pop_back();
            --depth;
        }
    }
    return false;
}

void addNetworkRule(const NetworkRule& rule, bool blockDocuments, SlotRules& slot, ConversionState& state)
{
    if (rule.badfilter || (!state.cancelled.empty() && state.cancelled.contains(rule)))
        return;
    std::optional<std::vector<SectionedTrigger>> triggers = networkTriggers(rule, blockDocuments);
    if (!triggers) {
        ++state.unsupported;
        return;
    }
    for (const auto& [section, trigger] : *triggers) {
        if (isBlockSection(section)) {
            std::string text = ruleJSON(trigger, Action::block());
            if (!slot.seen.contains(text)) {
                auto& texts = slot.sections[static_cast<std::size_t>(section)];
                texts.push_back(std::move(text));
                slot.seen.insert(texts.back());
            }
        } else {
            std::string text = ruleJSON(trigger, Action::ignorePreviousRules());
            if (!state.exceptionSeen.contains(text)) {
                auto& texts = state.exceptionSections[exceptionIndex(section)];
                texts.push_back(std::move(text));
                state.exceptionSeen.insert(texts.back());
            }
        }
    }
}

void addCosmeticRule(const CosmeticRule& rule, const ConverterOptions& options, SlotRules& slot,
                     ConversionState& state)
{
    if (rule.isException || state.exceptedSelectors.contains(rule.selector)
        || options.invalidSelectors.contains(rule.selector))
        return;
    if (nestsHas(rule.selector)) {
        ++state.unsupported;
        return;
    }
    const auto excepted = state.exceptedDomains.find(rule.selector);
    const bool hasExceptedDomains = excepted != state.exceptedDomains.end();

    if (!rule.ifDomains.empty()) {
        if (!rule.unlessDomains.empty()) {
            ++state.unsupported;
            return;
        }
        std::vector<std::string> domains;
        domains.reserve(rule.ifDomains.size());
        for (const std::string& domain : rule.ifDomains) {
            if (!hasExceptedDomains || !excepted->second.contains(domain))
                domains.push_back(domain);
        }
        std::optional<std::vector<std::string>> patterns;
        if (!domains.empty())
            patterns = blockerDomains(domains);
        if (!patterns || patterns->empty()) {
            if (!hasExceptedDomains)
                ++state.unsupported;
            return;
        }
        std::string key = domainKey(*patterns);
        std::string seenKey;
        seenKey.reserve(key.size() + 1 + rule.selector.size());
        seenKey += key;
        seenKey += '\x01';
        seenKey += rule.selector;
        if (!slot.seenSelectors.insert(std::move(seenKey)).second)
            return;
        auto [group, inserted] = slot.specific.try_emplace(key);
        if (inserted) {
            group->second.patterns = std::move(*patterns);
            slot.specificOrder.push_back(std::move(key));
        }
        group->second.selectors.push_back(rule.selector);
        return;
    }

    std::vector<std::string> exclusions = rule.unlessDomains;
    if (hasExceptedDomains) {
        std::vector<std::string> sites(excepted->second.begin(), excepted->second.end());
        std::sort(sites.begin(), sites.end());
        exclusions.insert(exclusions.end(), sites.begin(), sites.end());
    }
    if (!slot.seenSelectors.insert(rule.selector).second)
        return;
    if (exclusions.empty()) {
        slot.genericSelectors.push_back(rule.selector);
        return;
    }
    std::optional<std::vector<std::string>> patterns = blockerDomains(exclusions);
    if (!patterns || patterns->empty()) {
        ++state.unsupported;
        return;
    }
    slot.genericWithUnless.emplace_back(rule.selector, std::move(*patterns));
}

std::vector<std::string> allowlistRules(const std::vector<std::string>& allowlist)
{
    std::vector<std::string> rules;
    for (const std::string& entry : allowlist) {
        const std::string site = text::lowercased(textscan::trimSpaces(entry));
        if (site.empty() || hostHasInvalidCharacter(site))
            continue;
        std::size_t scalars = 0;
        for (const char c : site)
            scalars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        if (scalars > kMaxHostLength)
            continue;
        if (std::optional<std::string> ascii = toASCIIDomain(site))
            rules.push_back(ruleJSON(allowlistTrigger(*ascii), Action::ignorePreviousRules()));
    }
    return rules;
}

// Takes the longest prefix of `group` that fits the remaining budget.
std::size_t takePrefix(std::size_t size, std::size_t& budget, std::int64_t& dropped)
{
    const std::size_t kept = std::min(size, budget);
    budget -= kept;
    dropped += static_cast<std::int64_t>(size - kept);
    return kept;
}

BlockerOutput assembleSlot(BlockerSlot slotName, const SlotRules& slot, const ConversionState& state,
                           const std::vector<std::string>& allowlist, const ConverterOptions& options)
{
    std::vector<std::string> generic;
    for (const std::span<const std::string> run : selectorBatches(options.selectorBatchSize, slot.genericSelectors))
        generic.push_back(ruleJSON(Trigger(".*"), Action::cssDisplayNone(joinSelectors(run))));
    for (const auto& [selector, patterns] : slot.genericWithUnless) {
        Trigger trigger(".*");
        trigger.unlessDomain = patterns;
        generic.push_back(ruleJSON(trigger, Action::cssDisplayNone(selector)));
    }
    std::vector<std::string> specific;
    for (const std::string& key : slot.specificOrder) {
        const SpecificGroup& group = slot.specific.at(key);
        Trigger trigger(".*");
        trigger.ifDomain = group.patterns;
        for (const std::span<const std::string> run : selectorBatches(options.selectorBatchSize, group.selectors))
            specific.push_back(ruleJSON(trigger, Action::cssDisplayNone(joinSelectors(run))));
    }

    const bool cookies = options.blockThirdPartyCookies && slotName == BlockerSlot::privacy;
    const auto& blocks = slot.sections[0];
    const auto& documentBlocks = slot.sections[1];
    const auto& importantBlocks = slot.sections[2];
    if (blocks.empty() && documentBlocks.empty() && importantBlocks.empty() && generic.empty() && specific.empty()
        && !cookies)
        return { emptyBlockerJSON(), 0, 0 };

    std::size_t fixed = allowlist.size() + 1 + (cookies ? 1 : 0);
    for (const auto& section : state.exceptionSections)
        fixed += section.size();
    std::size_t budget = 0;
    if (options.maxRulesPerBlocker > 0 && static_cast<std::uint64_t>(options.maxRulesPerBlocker) > fixed)
        budget = static_cast<std::size_t>(options.maxRulesPerBlocker) - fixed;

    std::int64_t dropped = 0;
    const std::size_t keptBlocks = takePrefix(blocks.size(), budget, dropped);
    const std::size_t keptDocumentBlocks = takePrefix(documentBlocks.size(), budget, dropped);
    const std::size_t keptImportant = takePrefix(importantBlocks.size(), budget, dropped);
    const std::size_t keptGeneric = takePrefix(generic.size(), budget, dropped);
    const std::size_t keptSpecific = takePrefix(specific.size(), budget, dropped);

    const auto& exceptions = state.exceptionSections[exceptionIndex(Section::exceptions)];
    const auto& generichide = state.exceptionSections[exceptionIndex(Section::generichideExceptions)];
    const auto& pageExceptions = state.exceptionSections[exceptionIndex(Section::pageExceptions)];

    // Views into the rule texts, so that the file is built with one copy.
    std::vector<std::string_view> rules;
    rules.reserve(fixed + keptBlocks + keptDocumentBlocks + keptImportant + keptGeneric + keptSpecific);
    const std::string cookieRule = ruleJSON(cookieTrigger(), Action::blockCookies());
    const std::string guardRule = ruleJSON(topFrameGuardTrigger(), Action::ignorePreviousRules());
    const auto append = [&rules](const auto& group, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            rules.push_back(group[i]);
    };
    if (cookies)
        rules.push_back(cookieRule);
    append(blocks, keptBlocks);
    rules.push_back(guardRule);
    append(documentBlocks, keptDocumentBlocks);
    append(generic, keptGeneric);
    append(generichide, generichide.size());
    append(specific, keptSpecific);
    append(exceptions, exceptions.size());
    append(importantBlocks, keptImportant);
    append(pageExceptions, pageExceptions.size());
    append(allowlist, allowlist.size());

    std::size_t size = 4;
    for (const std::string_view rule : rules)
        size += rule.size() + 2;
    std::string json;
    json.reserve(size);
    json += "[\n";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (i > 0)
            json += ",\n";
        json += rules[i];
    }
    json += "\n]";
    return { std::move(json), static_cast<std::int64_t>(rules.size()), dropped };
}

} // namespace

std::vector<std::span<const std::string>> selectorBatches(std::int64_t batchSize,
                                                          std::span<const std::string> selectors)
{
    std::vector<std::span<const std::string>> runs;
    if (batchSize < 1 || selectors.empty())
        return runs;
    const auto size = static_cast<std::uint64_t>(batchSize);
    for (std::size_t start = 0; start < selectors.size();) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, selectors.size() - start));
        runs.push_back(selectors.subspan(start, length));
        start += length;
    }
    return runs;
}

ConversionResult convert(std::span<const ConverterSource> sources, const ConverterOptions& options)
{
    ConversionState state;
    for (const ConverterSource& source : sources) {
        for (const ParsedRule& parsed : source.rules) {
            if (const NetworkRule* rule = parsed.network()) {
                if (rule->badfilter) {
                    NetworkRule cancelled = *rule;
                    cancelled.badfilter = false;
                    state.cancelled.insert(std::move(cancelled));
                }
            } else if (const CosmeticRule* rule = parsed.cosmetic(); rule && rule->isException) {
                if (rule->ifDomains.empty()) {
                    state.exceptedSelectors.insert(rule->selector);
                } else {
                    auto& domains = state.exceptedDomains[rule->selector];
                    domains.insert(rule->ifDomains.begin(), rule->ifDomains.end());
                }
            }
        }
    }

    std::array<SlotRules, kAllBlockerSlots.size()> slots;
    std::array<std::size_t, kAllBlockerSlots.size()> slotSizes {};
    for (const ConverterSource& source : sources)
        slotSizes[static_cast<std::size_t>(source.slot)] += source.rules.size();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].seen.reserve(slotSizes[i]);
        slots[i].seenSelectors.reserve(slotSizes[i] / 2);
    }
    for (const ConverterSource& source : sources) {
        SlotRules& slot = slots[static_cast<std::size_t>(source.slot)];
        for (const ParsedRule& parsed : source.rules) {
            if (const NetworkRule* rule = parsed.network())
                addNetworkRule(*rule, source.blockDocuments, slot, state);
            else if (const CosmeticRule* rule = parsed.cosmetic())
                addCosmeticRule(*rule, options, slot, state);
        }
    }

    const std::vector<std::string> allowlist = allowlistRules(options.allowlist);
    ConversionResult result;
    for (const BlockerSlot slot : kAllBlockerSlots)
        result.blockers.emplace(slot,
                                assembleSlot(slot, slots[static_cast<std::size_t>(slot)], state, allowlist, options));
    result.unsupported = state.unsupported;
    return result;
}

} // namespace ovelix::SafariConverter
