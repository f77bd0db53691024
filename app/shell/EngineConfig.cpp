/*
 * Turns the two settings objects, the time, the current network and the certificate's trust into
 * the JSON text given to the engine. make() writes what document() builds, and document() asks the
 * helpers which pauses, sites and DNS server apply at that moment. Nothing is kept between calls,
 * so an expired pause or a change of network shows only when the document is made again.
 */
#include "app/shell/EngineConfig.h"

#include "app/shell/UserscriptEntry.h"
#include "core/DNSProvider.h"
#include "core/FilterCatalog.h"
#include "core/Text.h"
#include "core/TrackingParameters.h"

#include <algorithm>
#include <utility>

namespace ovelix {

namespace {

// Compares in Unicode normal form, so an accented letter stored as one character matches the same
// letter stored as a base and a combining accent.
bool containsText(const std::vector<std::string>& values, const std::string& input)
{
    return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return text::nfcEquals(v, input); });
}

// Regional lists block ads of their languages; the engine knows no separate
// regional category.
std::string_view engineCategory(FilterCategory category)
{
    return category == FilterCategory::regional ? std::string_view("ads") : rawValue(category);
}

} // namespace

// The end is exclusive: a pause until 12:00 still counts at 11:59 and is over at 12:00 sharp. An
// expired pause may stay in the settings without effect.
std::optional<TimePoint> EngineConfig::activePause(const HalvonSettings& halvon, TimePoint now)
{
    if (halvon.pausedUntil && *halvon.pausedUntil > now)
        return halvon.pausedUntil;
    return std::nullopt;
}

// Returns the hosts whose pause is still running, the one that ends soonest first. With a ending
// at 14:00, b at 13:00 and c at 11:00, the result at 12:00 is b, a.
std::vector<std::string> EngineConfig::activePausedSites(const HalvonSettings& halvon, TimePoint now)
{
    std::vector<std::pair<std::string, TimePoint>> active;
    for (const auto& [host, end] : halvon.pausedSites) {
        if (end > now)
            active.emplace_back(host, end);
    }
    // Stable, so hosts with the same end keep the order they have in the settings and equal
    // settings give an equal document.
    std::stable_sort(active.begin(), active.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::string> hosts;
    hosts.reserve(active.size());
    for (auto& entry : active)
        hosts.push_back(std::move(entry.first));
    return hosts;
}

// An unknown network counts as not trusted, so the chosen DNS provider stays in use when the
// network's name cannot be told.
bool EngineConfig::isOnTrustedNetwork(const HalvonSettings& halvon, const std::optional<std::string>& currentNetwork)
{
    if (!halvon.dnsOnlyUntrusted || !currentNetwork)
        return false;
    return containsText(halvon.trustedNetworks, *currentNetwork);
}

// No value means the document gets no "dns" entry. That happens for the system provider, on a
// trusted network, and for an address that fails the test.
std::optional<EngineConfig::DNS> EngineConfig::dnsConfiguration(const HalvonSettings& halvon,
                                                                 const std::optional<std::string>& currentNetwork)
{
    if (halvon.dnsProviderID == "system")
        return std::nullopt;
    if (isOnTrustedNetwork(halvon, currentNetwork))
        return std::nullopt;
    const DNSProvider& provider = DNSProvider::providerForID(halvon.dnsProviderID);
    // Only the custom provider takes its address from the user's text, so only that one is
    // trimmed.
    std::string address = provider.id == "custom" ? text::trimSpacesAndTabs(halvon.dnsCustomURL) : provider.dohURL;
    // The same test as a userscript address: the scheme exactly "https" as
    // written, a parseable address, a host.
    if (!UserscriptEntry::isAcceptableAddress(address))
        return std::nullopt;
    return DNS{std::move(address), provider.servers};
}

OrderedJson EngineConfig::document(const Inputs& in)
{
    const AppSettings& s = in.settings;
    const HalvonSettings& h = in.halvon;

    OrderedJson lists = OrderedJson::array();
    // Walks the catalog and not the enabled set, so the lists come out in catalog order and an
    // enabled id that the catalog lacks is dropped.
    for (const FilterList& list : FilterCatalog::all()) {
        if (!s.enabledLists.count(list.id))
            continue;
        OrderedJson item = OrderedJson::object();
        item["id"] = list.id;
        item["url"] = list.url;
        item["category"] = std::string(engineCategory(list.category));
        lists.push_back(std::move(item));
    }
    for (const CustomFilterList& list : s.customLists) {
        if (!list.enabled)
            continue;
        OrderedJson item = OrderedJson::object();
        item["id"] = list.id;
        item["url"] = list.url;
        item["category"] = "custom";
        lists.push_back(std::move(item));
    }

    std::vector<std::string> allowlist = s.allowlist;
    // Paused sites travel as extra allowlist entries in a copy, so the saved allowlist stays as it
    // is. A host that is already there is not added twice.
    for (std::string& host : activePausedSites(h, in.now)) {
        if (!containsText(allowlist, host))
            allowlist.push_back(std::move(host));
    }

    OrderedJson stealth = OrderedJson::object();
    stealth["stripTrackingParameters"] = s.stripTrackingParameters;
    stealth["sendGlobalPrivacyControl"] = s.sendGlobalPrivacyControl;
    stealth["hideReferrer"] = s.hideReferrer;
    stealth["blockThirdPartyCookies"] = s.blockThirdPartyCookies;
    stealth["removeClientData"] = h.removeClientData;
    stealth["blockWebRTC"] = h.blockWebRTC;
    stealth["blockGeolocation"] = h.blockGeolocation;
    stealth["blockNotifications"] = h.blockNotifications;
    stealth["firstPartyCookieMinutes"] = h.firstPartyCookieMinutes;

    OrderedJson scripts = OrderedJson::array();
    // Disabled scripts are written too, with their flag, whereas disabled lists are left out.
    for (const UserscriptEntry& script : h.userscripts) {
        OrderedJson item = OrderedJson::object();
        item["id"] = script.id;
        item["url"] = script.url;
        item["enabled"] = script.enabled;
        scripts.push_back(std::move(item));
    }

    OrderedJson doc = OrderedJson::object();
    // Both must hold: protection switched on but paused for another ten minutes gives false, and
    // the stored switch is not changed.
    doc["enabled"] = s.protectionEnabled && !activePause(h, in.now);
    // Filtering HTTPS needs a trusted certificate, so the user's choice has no effect until the
    // trust is there.
    doc["httpsFiltering"] = h.httpsFiltering && in.certificateTrusted;
    doc["httpsExclusions"] = h.httpsExclusions;
    doc["lists"] = std::move(lists);
    doc["userRules"] = s.userRules;
    doc["allowlist"] = std::move(allowlist);
    doc["stealth"] = std::move(stealth);
    doc["trackingParameters"] = TrackingParameters::all();
    doc["autoUpdateHours"] = s.autoUpdateHours;
    // The key is left out altogether when no DNS server applies, not written as null.
    if (auto dns = dnsConfiguration(h, in.currentNetwork)) {
        OrderedJson object = OrderedJson::object();
        object["url"] = dns->url;
        object["bootstrap"] = dns->bootstrap;
        doc["dns"] = std::move(object);
    }
    doc["blockUndecrypted"] = h.blockUndecrypted;
    doc["excludedApps"] = h.excludedApps;
    doc["userscripts"] = std::move(scripts);
    doc["safeSearch"] = h.safeSearch;
    return doc;
}

std::string EngineConfig::make(const Inputs& inputs)
{
    // If the document cannot be written as JSON the result is an empty string, which a caller can
    // tell from a real document, since that is at least an object.
    return writeJsonOrdered(document(inputs), SlashStyle::Escaped).value_or(std::string());
}

} // namespace ovelix
