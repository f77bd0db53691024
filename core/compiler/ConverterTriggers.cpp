// Network rules as content-blocker triggers, each tagged with the section of
// the blocker file it goes to.

#include "core/compiler/SafariConverter.h"

#include "core/HostChecks.h"
#include "core/compiler/DomainNames.h"
#include "core/compiler/RuleParser.h"

#include <algorithm>

namespace ovelix::SafariConverter {

namespace {

// Counted in scalar values of the name as written, before toASCIIDomain changes its length.
constexpr std::size_t kMaxHostLength = 253;

// Length in scalar values: a domain longer than a host name may be is refused
// before anything is encoded.
std::size_t scalarCount(std::string_view text)
{
    std::size_t count = 0;
    for (const char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes of "é"
        // (C3 A9) count as one.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

// The common gate before toASCIIDomain. The empty check matters to blockerDomains, where an entry
// of just ".*" leaves nothing once its ending is removed.
bool usableHost(std::string_view host)
{
    return !host.empty() && scalarCount(host) <= kMaxHostLength && !hostHasInvalidCharacter(host);
}

// Importance overrides the section the caller asks for, so an important document block lands among
// the important blocks too.
Section blockSection(const NetworkRule& rule, Section section)
{
    return rule.important ? Section::importantBlocks : section;
}

} // namespace

std::vector<std::string> resourceTypeNames(ResourceTypeSet types)
{
    std::vector<std::string> names;
    names.reserve(types.size());
    types.forEach([&](ResourceType type) { names.emplace_back(rawValue(type)); });
    return names;
}

// Sorting makes the output independent of the order in which the set is visited. "document" is
// appended after the sort and so comes last, not in its alphabetical place.
std::vector<std::string> resourceTypeList(ResourceTypeSet types, bool withDocument)
{
    std::vector<std::string> names = resourceTypeNames(types);
    std::sort(names.begin(), names.end());
    if (withDocument)
        names.emplace_back("document");
    return names;
}

// All or nothing: one entry that cannot be written gives no list at all, since dropping it would
// silently change the sites the rule covers. An empty input gives an empty list, which is why
// networkTriggers also tests for emptiness. The leading "*" makes an entry cover the domain and
// its subdomains.
std::optional<std::vector<std::string>> blockerDomains(std::span<const std::string> domains)
{
    std::vector<std::string> patterns;
    patterns.reserve(domains.size());
    for (const std::string& entry : domains) {
        std::string_view domain = entry;
        // A trailing ".*" stands for any top-level domain. The format has no such wildcard, so the
        // entry is multiplied below, once for each name in wildcardTLDs; a "*" in an entry without
        // that ending is refused.
        const bool wildcard = domain.size() >= 2 && domain.ends_with(".*");
        if (wildcard)
            domain.remove_suffix(2);
        else if (domain.find('*') != std::string_view::npos)
            return std::nullopt;
        if (!usableHost(domain))
            return std::nullopt;
        std::optional<std::string> ascii = toASCIIDomain(domain);
        if (!ascii)
            return std::nullopt;
        if (wildcard) {
            for (const std::string_view tld : wildcardTLDs) {
                std::string pattern;
                // The two extra bytes are the star and the dot.
                pattern.reserve(ascii->size() + tld.size() + 2);
                pattern += '*';
                pattern += *ascii;
                pattern += '.';
                pattern += tld;
                patterns.push_back(std::move(pattern));
            }
        } else {
            patterns.push_back("*" + *ascii);
        }
    }
    return patterns;
}

// True for the same site or a subdomain, cut at a label boundary. For "sub.site.test" in
// "site.test" the index is 13 - 9 - 1 = 3, a dot; for "mysite.test" it is 1, a "y", so that one is
// outside. The size test must come first, or the subtraction would wrap.
bool siteInside(std::string_view site, std::string_view outer)
{
    return site.size() >= outer.size() && site.ends_with(outer)
           && (site.size() == outer.size() || site[site.size() - outer.size() - 1] == '.');
}

// Keeps the order and the duplicates of `sites`.
std::vector<std::string> sitesInside(std::span<const std::string> sites, std::span<const std::string> outer)
{
    std::vector<std::string> inside;
    for (const std::string& site : sites) {
        if (std::any_of(outer.begin(), outer.end(), [&](const std::string& o) { return siteInside(site, o); }))
            inside.push_back(site);
    }
    return inside;
}

// Yields the sites on which an exception lifts element hiding, or none when they cannot be given
// as a plain list of domains. Excluded sites fall in that second group, as a list of included
// domains has no way to leave some out.
std::optional<std::vector<std::string>> hidingExceptionSites(const NetworkRule& rule)
{
    if (!rule.unlessDomains.empty())
        return std::nullopt;
    if (const std::optional<std::string_view> host = anchoredHost(rule.pattern)) {
        if (!usableHost(*host))
            return std::nullopt;
        // blockerDomains takes a span of strings, so the host is copied into a local that outlives
        // the call and is passed as a span of one.
        const std::string site(*host);
        return blockerDomains(std::span<const std::string>(&site, 1));
    }
    // These patterns match any address, so the rule is limited by its sites alone and they become
    // the answer. Without sites the result is none.
    const bool everywhere = !rule.isRegex && (rule.pattern.empty() || rule.pattern == "*" || rule.pattern == "||*");
    if (everywhere && !rule.ifDomains.empty())
        return blockerDomains(rule.ifDomains);
    return std::nullopt;
}

// None means the rule cannot be expressed. An empty list is a different answer: the rule was
// understood but needs no entry here. Callers must keep the two apart.
std::optional<std::vector<SectionedTrigger>> networkTriggers(const NetworkRule& rule, bool blockDocuments)
{
    std::optional<std::string> expression = urlFilterRegex(rule);
    if (!expression)
        return std::nullopt;
    // Sites excluded inside included ones ("site.test|~sub.site.test"). The
    // format takes one list of sites per rule, so a block rule becomes a block
    // on the included sites followed by an exception on the excluded ones;
    // excluded sites outside every included one change nothing.
    const std::vector<std::string> carvedOut
        = rule.ifDomains.empty() ? std::vector<std::string> {} : sitesInside(rule.unlessDomains, rule.ifDomains);
    std::optional<std::vector<std::string>> carvedOutPatterns;
    if (!carvedOut.empty()) {
        // The two-step form works for blocks because an exception can undo them. An exception
        // would need its blocks put back on the excluded sites, so it is refused.
        if (rule.isException)
            return std::nullopt;
        carvedOutPatterns = blockerDomains(carvedOut);
        if (!carvedOutPatterns || carvedOutPatterns->empty())
            return std::nullopt;
    }

    // The expression is copied, not moved, because the page exception further down may still need
    // it.
    Trigger base(*expression);
    base.caseSensitive = rule.matchCase;
    // Three states: unset leaves the load type open, true means third-party and false first-party.
    if (rule.thirdParty)
        base.loadType = *rule.thirdParty ? "third-party" : "first-party";
    // A trigger gets one list at most. When included sites exist they win, and the excluded ones
    // among them are already in carvedOutPatterns.
    if (!rule.ifDomains.empty()) {
        base.ifDomain = blockerDomains(rule.ifDomains);
        if (!base.ifDomain || base.ifDomain->empty())
            return std::nullopt;
    } else if (!rule.unlessDomains.empty()) {
        base.unlessDomain = blockerDomains(rule.unlessDomains);
        if (!base.unlessDomain || base.unlessDomain->empty())
            return std::nullopt;
    }

    ResourceTypeSet types;
    bool frames = rule.subdocument;
    if (!rule.types.empty()) {
        types = rule.types;
    } else if (!rule.negatedTypes.empty()) {
        // Negated types mean everything else. With image negated, the set is all sub-resources but
        // images, and frames stay covered because document was not negated; negating document
        // drops frames unless the rule names them itself.
        types = subresourceTypes();
        rule.negatedTypes.forEach([&](ResourceType type) { types.erase(type); });
        frames = rule.subdocument || !rule.negatedTypes.contains(ResourceType::document);
    }

    // Copies the base so that one rule can yield several entries differing in their types.
    const auto withTypes = [&](std::vector<std::string> names) {
        Trigger trigger = base;
        trigger.resourceTypes = std::move(names);
        return trigger;
    };

    std::vector<SectionedTrigger> result;
    if (!rule.isException) {
        // Each block entry, then its exception on the carved-out sites: below
        // the important blocks when the block is one of them.
        const auto withCarveOuts = [&]() -> std::optional<std::vector<SectionedTrigger>> {
            if (!carvedOutPatterns)
                return std::move(result);
            const Section section = rule.important ? Section::pageExceptions : Section::exceptions;
            // The count is fixed before the loop because the loop appends to the same vector: two
            // blocks at 0 and 1 get their exceptions at 2 and 3. The trigger is copied out first,
            // since growth may move the elements.
            const std::size_t blocks = result.size();
            for (std::size_t i = 0; i < blocks; ++i) {
                Trigger exception = result[i].second;
                exception.ifDomain = *carvedOutPatterns;
                result.emplace_back(section, std::move(exception));
            }
            return std::move(result);
        };
        const bool plain = rule.types.empty() && rule.negatedTypes.empty() && !rule.subdocument && !rule.document
                           && !rule.popup;
        const bool hiding = rule.elemhide || rule.generichide || rule.specifichide;
        // No resource types are set here, so the entry applies to every kind of load, the page
        // itself included.
        if (rule.all || (plain && blockDocuments && !hiding)) {
            result.emplace_back(blockSection(rule, Section::documentBlocks), std::move(base));
            return withCarveOuts();
        }
        if (plain) {
            // Hiding options without any type name nothing to block, so the rule is refused rather
            // than widened to all loads.
            if (hiding)
                return std::nullopt;
            result.emplace_back(blockSection(rule, Section::blocks), std::move(base));
            return withCarveOuts();
        }
        // Pages and pop-ups get an entry of their own because they go to another section than
        // sub-resources. A rule with both document and script therefore yields two entries.
        if (rule.document || rule.popup) {
            std::vector<std::string> names;
            if (rule.document)
                names.emplace_back("document");
            if (rule.popup)
                names.emplace_back("popup");
            result.emplace_back(blockSection(rule, Section::documentBlocks), withTypes(std::move(names)));
        }
        if (!types.empty() || frames)
            result.emplace_back(blockSection(rule, Section::blocks), withTypes(resourceTypeList(types, frames)));
        if (result.empty())
            return std::nullopt;
        return withCarveOuts();
    }

    if (rule.document || rule.all) {
        // The address pattern picks the page, not the load: ".*" matches whatever the page
        // requests, while the condition tests the top-level page. A usable host becomes a domain
        // condition; otherwise the whole expression is matched against the page address.
        Trigger page(".*");
        std::optional<std::string> ascii;
        if (const std::optional<std::string_view> host = anchoredHost(rule.pattern); host && usableHost(*host))
            ascii = toASCIIDomain(*host);
        if (ascii)
            page.ifDomain = std::vector<std::string> { "*" + *ascii };
        else
            page.ifTopURL = std::vector<std::string> { std::move(*expression) };
        result.emplace_back(Section::pageExceptions, std::move(page));
        return result;
    }

    // An element-hiding exception cancels no load: WebKit does not let an
    // "ignore-previous-rules" rule stop element hiding, so the assembly folds
    // its sites into the hiding rules instead (hidingExceptionSites). Only the
    // types it names, if any, are excepted here.
    const bool afterPageEntry = rule.elemhide || rule.generichide || rule.specifichide;
    // An empty list, not none: the rule is valid and takes effect through the hiding rules.
    if (afterPageEntry && types.empty() && !frames)
        return result;
    // An exception that names no type covers all sub-resources and child frames.
    if (!afterPageEntry && rule.types.empty() && rule.negatedTypes.empty() && !rule.subdocument && !rule.popup) {
        types = subresourceTypes();
        frames = true;
    }
    const Section section = rule.important ? Section::pageExceptions : Section::exceptions;
    if (!types.empty())
        result.emplace_back(section, withTypes(resourceTypeList(types, false)));
    // Frames need a separate entry because the load context applies to a whole trigger. Put on the
    // entry above, it would limit the other types to child frames; left off, the exception would
    // also free top-level pages.
    if (frames) {
        Trigger frame = withTypes({ "document" });
        frame.loadContext = "child-frame";
        result.emplace_back(section, std::move(frame));
    }
    return result;
}

} // namespace ovelix::SafariConverter
