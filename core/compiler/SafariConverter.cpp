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
#include <set>
#include <unordered_map>

namespace ovelix::SafariConverter {

namespace {

constexpr std::size_t kMaxHostLength = 253;

// Bounds on what one conversion holds, whatever the lists bring: a hostile
// list of millions of rules must not exhaust memory. The rule texts of one
// blocker's block sections, and of the shared exceptions, are held to the
// rule limit and to this many bytes; a file beyond it would take WebKit
// minutes to compile anyway.
constexpr std::size_t kMaxSectionBytes = 64 * 1024 * 1024;
// The shared exceptions are fixed rules of every file: held to the format's
// own limit of rules a file, whatever limit the lists' rules get.
constexpr std::size_t kMaxExceptionRules = 150000;
// Selectors and site patterns held for one blocker's element hiding.
constexpr std::size_t kMaxHidingEntries = 1000000;
// Cancelling rules, excepted selectors and sites, and hiding exception
// sites noted over all lists.
constexpr std::size_t kMaxNotedEntries = 200000;

// The rules already counted as dropped, by a 64-bit hash of what they are,
// so that a rule written again is not counted twice. The table has a fixed
// size, taken when the first rule is dropped; once it is three quarters full,
// further rules are counted as they come.
class DroppedRules {
public:
    // Counts the rule unless it was counted before.
    void count(std::uint64_t identity)
    {
        if (m_slots.empty())
            m_slots.assign(kSlots, 0);
        if (m_used >= kSlots / 4 * 3) {
            ++m_count;
            return;
        }
        // 0 marks a free slot.
        identity = identity == 0 ? 1 : identity;
        for (std::size_t i = identity & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
            if (m_slots[i] == identity)
                return;
            if (m_slots[i] == 0) {
                m_slots[i] = identity;
                ++m_used;
                ++m_count;
                return;
            }
        }
    }
    std::int64_t total() const { return m_count; }

private:
    static constexpr std::size_t kSlots = std::size_t(1) << 22;
    std::vector<std::uint64_t> m_slots;
    std::size_t m_used = 0;
    std::int64_t m_count = 0;
};

std::uint64_t mixedHash(std::uint64_t seed, std::string_view text)
{
    const std::uint64_t value = std::hash<std::string_view> {}(text);
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Element-hiding selectors for one set of sites. With `host` empty the sites
// are the rule's "if-domain"; otherwise the group hides on `host` (matched by
// the page address) except on its subdomains `patterns`, a form that needs no
// "if-domain" next to the "unless-domain" the format does not allow with it.
struct SpecificGroup {
    std::vector<std::string> patterns;
    std::vector<std::string> selectors;
    std::string host;
};

// What one conversion gathers for one slot.
struct SlotRules {
    // Deques keep their texts in place as they grow, so the sets of texts
    // seen can hold views of them instead of second copies.
    std::array<std::deque<std::string>, 3> sections; // blocks, documentBlocks, importantBlocks
    // The identity of each rule of `sections`, in the same places.
    std::array<std::deque<std::uint64_t>, 3> identities;
    std::unordered_multiset<std::uint64_t> heldIdentities;
    std::array<std::size_t, 3> sectionBytes {};
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> genericSelectors;
    std::vector<std::pair<std::string, std::vector<std::string>>> genericWithUnless;
    std::unordered_map<std::string, SpecificGroup> specific;
    std::vector<std::string> specificOrder;
    std::unordered_set<std::string> seenSelectors;
    std::size_t hidingEntries = 0;
    // Rules left out while converting because they could never fit.
    DroppedRules dropped;
};

struct ConversionState {
    std::unordered_set<NetworkRule> cancelled;
    std::unordered_set<std::string> exceptedSelectors;
    std::unordered_map<std::string, std::unordered_set<std::string>> exceptedDomains;
    std::size_t notedEntries = 0;
    std::array<std::deque<std::string>, 3> exceptionSections; // exceptions, generichide, page
    std::size_t exceptionBytes = 0;
    std::unordered_set<std::string_view> exceptionSeen;
    std::unordered_set<std::uint64_t> heldExceptions;
    DroppedRules droppedExceptions;
    // Sites, as "*domain" patterns, where generic hiding ($generichide,
    // $elemhide) and site-specific hiding ($elemhide, $specifichide) stop.
    std::set<std::string> genericOff;
    std::set<std::string> specificOff;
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

std::size_t totalSize(const std::array<std::deque<std::string>, 3>& sections, std::size_t upTo)
{
    std::size_t total = 0;
    for (std::size_t i = 0; i <= upTo; ++i)
        total += sections[i].size();
    return total;
}

// Adds one block rule under the rule limit, applied while converting: a rule
// that the file could never hold is counted as dropped before its text is
// built. The file keeps, in priority order (blocks, document blocks,
// important blocks), the longest prefix of each section that fits, so once
// the sections hold more than the limit the last rule of the lowest section
// can never be kept and is let go.
void addBlockText(SlotRules& slot, Section section, const Trigger& trigger, std::int64_t limit)
{
    const auto index = static_cast<std::size_t>(section);
    const auto maximum = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    std::size_t bytesAbove = 0;
    for (std::size_t i = 0; i <= index; ++i)
        bytesAbove += slot.sectionBytes[i];
    const std::uint64_t identity = trigger.hashValue();
    if (totalSize(slot.sections, index) >= maximum || bytesAbove >= kMaxSectionBytes) {
        // A rule the file already holds is a duplicate, not a dropped rule.
        if (!slot.heldIdentities.contains(identity))
            slot.dropped.count(identity);
        return;
    }
    std::string text = ruleJSON(trigger, Action::block());
    if (slot.seen.contains(text))
        return;
    auto& texts = slot.sections[index];
    slot.sectionBytes[index] += text.size();
    texts.push_back(std::move(text));
    slot.identities[index].push_back(identity);
    slot.heldIdentities.insert(identity);
    slot.seen.insert(texts.back());
    const auto over = [&] {
        return totalSize(slot.sections, 2) > maximum
               || slot.sectionBytes[0] + slot.sectionBytes[1] + slot.sectionBytes[2] > kMaxSectionBytes;
    };
    while (over()) {
        std::size_t lowest = 2;
        while (slot.sections[lowest].empty())
            --lowest;
        auto& group = slot.sections[lowest];
        slot.seen.erase(group.back());
        slot.sectionBytes[lowest] -= group.back().size();
        group.pop_back();
        slot.dropped.count(slot.identities[lowest].back());
        slot.heldIdentities.erase(slot.heldIdentities.find(slot.identities[lowest].back()));
        slot.identities[lowest].pop_back();
    }
}

void addExceptionText(ConversionState& state, Section section, const Trigger& trigger)
{
    std::size_t held = 0;
    for (const auto& texts : state.exceptionSections)
        held += texts.size();
    const std::uint64_t identity = trigger.hashValue();
    if (held >= kMaxExceptionRules || state.exceptionBytes >= kMaxSectionBytes) {
        if (!state.heldExceptions.contains(identity))
            state.droppedExceptions.count(identity);
        return;
    }
    std::string text = ruleJSON(trigger, Action::ignorePreviousRules());
    if (state.exceptionSeen.contains(text))
        return;
    state.heldExceptions.insert(identity);
    auto& texts = state.exceptionSections[exceptionIndex(section)];
    state.exceptionBytes += text.size();
    texts.push_back(std::move(text));
    state.exceptionSeen.insert(texts.back());
}

// False when the rule cannot be expressed (counted as unsupported).
bool addNetworkRule(const NetworkRule& rule, bool blockDocuments, SlotRules& slot, ConversionState& state,
                    const ConverterOptions& options)
{
    if (rule.badfilter || (!state.cancelled.empty() && state.cancelled.contains(rule)))
        return true;
    if (rule.isException && (rule.generichide || rule.elemhide || rule.specifichide)) {
        std::optional<std::vector<std::string>> sites = hidingExceptionSites(rule);
        if (!sites || sites->empty())
            return false;
        for (std::string& site : *sites) {
            if (state.notedEntries >= kMaxNotedEntries)
                return false;
            ++state.notedEntries;
            if (rule.generichide || rule.elemhide)
                state.genericOff.insert(site);
            if (rule.elemhide || rule.specifichide)
                state.specificOff.insert(std::move(site));
        }
    }
    std::optional<std::vector<SectionedTrigger>> triggers = networkTriggers(rule, blockDocuments);
    if (!triggers)
        return false;
    for (const auto& [section, trigger] : *triggers) {
        if (isBlockSection(section))
            addBlockText(slot, section, trigger, options.maxRulesPerBlocker);
        else
            addExceptionText(state, section, trigger);
    }
    return true;
}

// The "url-filter" that matches the pages of one host and its subdomains.
std::optional<std::string> hostPageFilter(std::string_view host)
{
    NetworkRule rule;
    rule.pattern.reserve(host.size() + 3);
    rule.pattern += "||";
    rule.pattern += host;
    rule.pattern += '^';
    return urlFilterRegex(rule);
}

void addSelector(SlotRules& slot, std::string key, std::vector<std::string> patterns, std::string host,
                 const std::string& selector)
{
    std::string seenKey;
    seenKey.reserve(key.size() + 1 + selector.size());
    seenKey += key;
    seenKey += '\x01';
    seenKey += selector;
    if (!slot.seenSelectors.insert(std::move(seenKey)).second)
        return;
    auto [group, inserted] = slot.specific.try_emplace(key);
    if (inserted) {
        slot.hidingEntries += patterns.size();
        group->second.patterns = std::move(patterns);
        group->second.host = std::move(host);
        slot.specificOrder.push_back(std::move(key));
    }
    group->second.selectors.push_back(selector);
    ++slot.hidingEntries;
}

// False when the rule cannot be expressed (counted as unsupported).
bool addCosmeticRule(const CosmeticRule& rule, const ConverterOptions& options, SlotRules& slot,
                     ConversionState& state)
{
    if (rule.isException || state.exceptedSelectors.contains(rule.selector)
        || options.invalidSelectors.contains(rule.selector))
        return true;
    if (nestsHas(rule.selector))
        return false;
    if (slot.hidingEntries >= kMaxHidingEntries) {
        std::uint64_t identity = std::hash<std::string_view> {}(rule.selector);
        for (const std::string& domain : rule.ifDomains)
            identity = mixedHash(identity, domain);
        for (const std::string& domain : rule.unlessDomains)
            identity = mixedHash(identity ^ 1, domain);
        slot.dropped.count(identity);
        return true;
    }
    const auto excepted = state.exceptedDomains.find(rule.selector);
    const bool hasExceptedDomains = excepted != state.exceptedDomains.end();

    if (!rule.ifDomains.empty()) {
        std::vector<std::string> domains;
        domains.reserve(rule.ifDomains.size());
        for (const std::string& domain : rule.ifDomains) {
            if (!hasExceptedDomains || !excepted->second.contains(domain))
                domains.push_back(domain);
        }
        // A site excluded inside an included one ("site.test,~sub.site.test")
        // splits that site off into a rule of its own that matches its pages
        // by address and leaves out the excluded subdomains.
        std::vector<std::string> plain;
        std::vector<std::pair<std::string, std::vector<std::string>>> carved;
        for (std::string& domain : domains) {
            std::vector<std::string> inside = sitesInside(rule.unlessDomains, std::span<const std::string>(&domain, 1));
            if (inside.empty())
                plain.push_back(std::move(domain));
            else
                carved.emplace_back(std::move(domain), std::move(inside));
        }
        std::optional<std::vector<std::string>> patterns;
        if (!plain.empty())
            patterns = blockerDomains(plain);
        if (!plain.empty() && (!patterns || patterns->empty()))
            return hasExceptedDomains;
        if (plain.empty() && carved.empty())
            return hasExceptedDomains;
        if (patterns) {
            std::string key = domainKey(*patterns);
            addSelector(slot, std::move(key), std::move(*patterns), {}, rule.selector);
        }
        for (auto& [domain, inside] : carved) {
            const std::optional<std::vector<std::string>> hosts = blockerDomains(std::span<const std::string>(&domain, 1));
            std::optional<std::vector<std::string>> unless = blockerDomains(inside);
            if (!hosts || !unless || unless->empty())
                return false;
            std::sort(unless->begin(), unless->end());
            for (const std::string& hostPattern : *hosts) {
                std::string host = hostPattern.substr(1);
                if (!hostPageFilter(host))
                    return false;
                std::string key = "\x02" + host + "\x02" + domainKey(*unless);
                addSelector(slot, std::move(key), *unless, std::move(host), rule.selector);
            }
        }
        return true;
    }

    std::vector<std::string> exclusions = rule.unlessDomains;
    if (hasExceptedDomains) {
        std::vector<std::string> sites(excepted->second.begin(), excepted->second.end());
        std::sort(sites.begin(), sites.end());
        exclusions.insert(exclusions.end(), sites.begin(), sites.end());
    }
    if (!slot.seenSelectors.insert(rule.selector).second)
        return true;
    ++slot.hidingEntries;
    if (exclusions.empty()) {
        slot.genericSelectors.push_back(rule.selector);
        return true;
    }
    std::optional<std::vector<std::string>> patterns = blockerDomains(exclusions);
    if (!patterns || patterns->empty())
        return false;
    slot.hidingEntries += patterns->size();
    slot.genericWithUnless.emplace_back(rule.selector, std::move(*patterns));
    return true;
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

// The hosts of "*domain" patterns, and for each one the hosts that lie
// inside it, so that a site's exceptions are found by walking its labels
// instead of comparing it with every excepted site.
struct SiteIndex {
    std::unordered_set<std::string> hosts;
    std::unordered_map<std::string, std::vector<std::string>> inside; // outer host -> patterns inside it

    explicit SiteIndex(const std::set<std::string>& patterns)
    {
        for (const std::string& pattern : patterns) {
            const std::string host = pattern.substr(1);
            hosts.insert(host);
            for (std::size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1))
                inside[host.substr(dot + 1)].push_back(pattern);
        }
    }

    // True when the host is one of the sites or one of their subdomains.
    bool covers(std::string_view host) const
    {
        for (std::size_t at = 0;;) {
            if (hosts.contains(std::string(host.substr(at))))
                return true;
            const std::size_t dot = host.find('.', at);
            if (dot == std::string_view::npos)
                return false;
            at = dot + 1;
        }
    }

    const std::vector<std::string>* subdomainsOf(const std::string& host) const
    {
        const auto it = inside.find(host);
        return it == inside.end() ? nullptr : &it->second;
    }
};

void appendMissing(std::vector<std::string>& patterns, const std::vector<std::string>& more)
{
    const std::unordered_set<std::string> present(patterns.begin(), patterns.end());
    for (const std::string& pattern : more) {
        if (!present.contains(pattern))
            patterns.push_back(pattern);
    }
}

// The hiding rules of one slot: generic ones first, then site-specific ones.
// Sites of element-hiding exceptions are folded in here, as the format
// offers no rule that cancels hiding: they join the "unless-domain" of the
// generic rules, and leave the "if-domain" of the site-specific rules; a site
// whose subdomains are excepted is split off into a rule that matches its
// pages by address, with those subdomains as its "unless-domain".
std::pair<std::vector<std::string>, std::vector<std::string>>
hidingRules(const SlotRules& slot, const ConversionState& state, const ConverterOptions& options)
{
    const std::vector<std::string> genericOff(state.genericOff.begin(), state.genericOff.end());
    std::vector<std::string> generic;
    {
        Trigger trigger(".*");
        if (!genericOff.empty())
            trigger.unlessDomain = genericOff;
        for (const std::span<const std::string> run : selectorBatches(options.selectorBatchSize, slot.genericSelectors))
            generic.push_back(ruleJSON(trigger, Action::cssDisplayNone(joinSelectors(run))));
    }
    for (const auto& [selector, patterns] : slot.genericWithUnless) {
        Trigger trigger(".*");
        trigger.unlessDomain = patterns;
        appendMissing(*trigger.unlessDomain, genericOff);
        generic.push_back(ruleJSON(trigger, Action::cssDisplayNone(selector)));
    }

    const SiteIndex off(state.specificOff);
    std::vector<std::string> specific;
    const auto emit = [&](const Trigger& trigger, const std::vector<std::string>& selectors) {
        for (const std::span<const std::string> run : selectorBatches(options.selectorBatchSize, selectors))
            specific.push_back(ruleJSON(trigger, Action::cssDisplayNone(joinSelectors(run))));
    };
    const auto emitSplit = [&](const std::string& host, std::vector<std::string> unless,
                               const std::vector<std::string>& selectors) {
        const std::optional<std::string> filter = hostPageFilter(host);
        if (!filter)
            return;
        Trigger trigger(*filter);
        trigger.unlessDomain = std::move(unless);
        emit(trigger, selectors);
    };
    for (const std::string& key : slot.specificOrder) {
        const SpecificGroup& group = slot.specific.at(key);
        if (!group.host.empty()) {
            if (off.covers(group.host))
                continue;
            std::vector<std::string> unless = group.patterns;
            if (const auto* inside = off.subdomainsOf(group.host))
                appendMissing(unless, *inside);
            emitSplit(group.host, std::move(unless), group.selectors);
            continue;
        }
        if (state.specificOff.empty()) {
            Trigger trigger(".*");
            trigger.ifDomain = group.patterns;
            emit(trigger, group.selectors);
            continue;
        }
        std::vector<std::string> kept;
        std::vector<std::pair<std::string, const std::vector<std::string>*>> split;
        for (const std::string& pattern : group.patterns) {
            std::string host = pattern.substr(1);
            if (off.covers(host))
                continue;
            if (const auto* inside = off.subdomainsOf(host))
                split.emplace_back(std::move(host), inside);
            else
                kept.push_back(pattern);
        }
        if (!kept.empty()) {
            Trigger trigger(".*");
            trigger.ifDomain = std::move(kept);
            emit(trigger, group.selectors);
        }
        for (const auto& [host, inside] : split)
            emitSplit(host, *inside, group.selectors);
    }
    return { std::move(generic), std::move(specific) };
}

BlockerOutput assembleSlot(BlockerSlot slotName, const SlotRules& slot, const ConversionState& state,
                           const std::vector<std::string>& allowlist, const ConverterOptions& options)
{
    auto [generic, specific] = hidingRules(slot, state, options);

    const bool cookies = options.blockThirdPartyCookies && slotName == BlockerSlot::privacy;
    const auto& blocks = slot.sections[0];
    const auto& documentBlocks = slot.sections[1];
    const auto& importantBlocks = slot.sections[2];
    if (blocks.empty() && documentBlocks.empty() && importantBlocks.empty() && generic.empty() && specific.empty()
        && slot.dropped.total() == 0 && !cookies)
        return { emptyBlockerJSON(), 0, 0 };

    std::size_t fixed = allowlist.size() + 1 + (cookies ? 1 : 0);
    for (const auto& section : state.exceptionSections)
        fixed += section.size();
    std::size_t budget = 0;
    if (options.maxRulesPerBlocker > 0 && static_cast<std::uint64_t>(options.maxRulesPerBlocker) > fixed)
        budget = static_cast<std::size_t>(options.maxRulesPerBlocker) - fixed;

    // Rules let go while converting, and exceptions beyond the limit.
    std::int64_t dropped = slot.dropped.total() + state.droppedExceptions.total();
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

struct Conversion::State {
    ConverterOptions options;
    ConversionState state;
    std::array<SlotRules, kAllBlockerSlots.size()> slots;
};

Conversion::Conversion(ConverterOptions options) : m_state(std::make_unique<State>())
{
    m_state->options = std::move(options);
}

Conversion::~Conversion() = default;

bool Conversion::note(const ParsedRule& parsed)
{
    ConversionState& state = m_state->state;
    if (const NetworkRule* rule = parsed.network()) {
        if (!rule->badfilter)
            return true;
        if (state.notedEntries >= kMaxNotedEntries)
            return false;
        NetworkRule cancelled = *rule;
        cancelled.badfilter = false;
        if (state.cancelled.insert(std::move(cancelled)).second)
            ++state.notedEntries;
    } else if (const CosmeticRule* rule = parsed.cosmetic(); rule && rule->isException) {
        if (state.notedEntries + rule->ifDomains.size() >= kMaxNotedEntries)
            return false;
        if (rule->ifDomains.empty()) {
            if (state.exceptedSelectors.insert(rule->selector).second)
                ++state.notedEntries;
        } else {
            auto& domains = state.exceptedDomains[rule->selector];
            const std::size_t before = domains.size();
            domains.insert(rule->ifDomains.begin(), rule->ifDomains.end());
            state.notedEntries += domains.size() - before;
        }
    }
    return true;
}

bool Conversion::add(const ParsedRule& parsed, BlockerSlot slotName, bool blockDocuments)
{
    SlotRules& slot = m_state->slots[static_cast<std::size_t>(slotName)];
    bool supported = true;
    if (const NetworkRule* rule = parsed.network())
        supported = addNetworkRule(*rule, blockDocuments, slot, m_state->state, m_state->options);
    else if (const CosmeticRule* rule = parsed.cosmetic())
        supported = addCosmeticRule(*rule, m_state->options, slot, m_state->state);
    if (!supported)
        ++m_state->state.unsupported;
    return supported;
}

ConversionResult Conversion::finish()
{
    const std::vector<std::string> allowlist = allowlistRules(m_state->options.allowlist);
    ConversionResult result;
    for (const BlockerSlot slot : kAllBlockerSlots)
        result.blockers.emplace(slot, assembleSlot(slot, m_state->slots[static_cast<std::size_t>(slot)],
                                                   m_state->state, allowlist, m_state->options));
    result.unsupported = m_state->state.unsupported;
    return result;
}

ConversionResult convert(std::span<const ConverterSource> sources, const ConverterOptions& options)
{
    Conversion conversion(options);
    std::int64_t leftOut = 0;
    for (const ConverterSource& source : sources) {
        for (const ParsedRule& parsed : source.rules)
            leftOut += conversion.note(parsed) ? 0 : 1;
    }
    for (const ConverterSource& source : sources) {
        for (const ParsedRule& parsed : source.rules)
            conversion.add(parsed, source.slot, source.blockDocuments);
    }
    ConversionResult result = conversion.finish();
    result.unsupported += leftOut;
    return result;
}

} // namespace ovelix::SafariConverter
