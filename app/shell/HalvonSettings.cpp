/*
 * Reads, writes and compares the settings record. load passes the file's bytes through decode and
 * fromJson; save goes the other way through toJson and encode. The keys in fromJson and toJson
 * have to match, or a value is lost between a save and the next load. Dates are stored as the
 * number referenceSeconds gives, and equality compares that number too, while texts are compared
 * by their canonical Unicode form.
 */
#include "app/shell/HalvonSettings.h"

#include "core/AtomicFile.h"
#include "core/Text.h"

#include <algorithm>

namespace ovelix {

const std::vector<std::string>& HalvonSettings::defaultHTTPSExclusions()
{
    // Services that pin their certificates or carry end-to-end-encrypted
    // secrets: decrypting them breaks them and gains nothing.
    static const std::vector<std::string> hosts{
        "apple.com",          // online store and the services under it
        "icloud.com",         // cloud storage
        "icloud-content.com", // cloud storage downloads
        "apple-cloudkit.com", // cloud storage for apps
        "mzstatic.com",       // store content delivery
        "cdn-apple.com",      // content delivery
        "aaplimg.com",        // content delivery
        "appleid.apple.com",  // account sign-in, kept even when "apple.com" is removed
        "whatsapp.net",
        "signal.org",
        "1password.com",
        "bitwarden.com",
    };
    return hosts;
}

namespace {

// All or nothing: the entries are collected aside and moved into `out` only when each one was
// read, so a single bad entry returns false and leaves `out` as it was.
bool readUserscripts(const Json& value, std::vector<UserscriptEntry>& out)
{
    if (!value.is_array())
        return false;
    std::vector<UserscriptEntry> result;
    result.reserve(value.size());
    for (const Json& element : value) {
        auto entry = UserscriptEntry::fromJson(element);
        if (!entry)
            return false;
        result.push_back(std::move(*entry));
    }
    out = std::move(result);
    return true;
}

// Like readUserscripts, leaves `out` untouched unless the whole object was read; one end that is
// not a valid date refuses the map. Hosts are kept as written, since canonical forms are used only
// for comparing.
bool readPausedSites(const Json& value, std::map<std::string, TimePoint>& out)
{
    if (!value.is_object())
        return false;
    std::map<std::string, TimePoint> result;
    for (auto it = value.begin(); it != value.end(); ++it) {
        TimePoint end;
        if (!readReferenceDate(it.value(), end))
            return false;
        result.emplace(it.key(), end);
    }
    out = std::move(result);
    return true;
}

// Order and length count: {"a", "b"} differs from {"b", "a"} and from {"a"}. Only the spelling of
// a character is forgiven, so an accented letter stored as one code point equals the same letter
// stored with a combining accent.
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) { return text::nfcEquals(x, y); });
}

// Dates are equal when they are written the same: the stored form is what
// survives a save and a backup, so a date set in this run and the same date
// read back compare equal.
std::optional<double> storedForm(const std::optional<TimePoint>& date)
{
    if (!date)
        return std::nullopt;
    return referenceSeconds(*date);
}

// Keyed by the canonical form, so two maps whose hosts differ only in composition line up entry by
// entry; the original maps may sort such hosts differently. When two hosts of one map share a
// canonical form, emplace keeps the one that came first in the map's order.
std::map<std::string, double> byCanonicalKey(const std::map<std::string, TimePoint>& sites)
{
    std::map<std::string, double> result;
    for (const auto& [host, end] : sites)
        result.emplace(text::nfc(host), referenceSeconds(end));
    return result;
}

} // namespace

// The reader's state is checked once after the last field, so a failure in any of them discards
// the whole record instead of returning it half filled.
std::optional<HalvonSettings> HalvonSettings::fromJson(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    HalvonSettings s;
    JsonRecordReader r(value);
    r.field("httpsFiltering", s.httpsFiltering)
        .field("httpsExclusions", s.httpsExclusions)
        .field("useNetworkExtension", s.useNetworkExtension)
        .field("removeClientData", s.removeClientData)
        .field("proxyPort", s.proxyPort)
        .field("dnsProviderID", s.dnsProviderID)
        .field("dnsCustomURL", s.dnsCustomURL)
        .field("dnsOnlyUntrusted", s.dnsOnlyUntrusted)
        .field("trustedNetworks", s.trustedNetworks)
        .field("blockUndecrypted", s.blockUndecrypted)
        .field("excludedApps", s.excludedApps)
        .field("userscripts", s.userscripts, readUserscripts)
        .field("blockWebRTC", s.blockWebRTC)
        .field("blockGeolocation", s.blockGeolocation)
        .field("blockNotifications", s.blockNotifications)
        .field("firstPartyCookieMinutes", s.firstPartyCookieMinutes)
        .field("safeSearch", s.safeSearch);
    // The record holds an optional but the reader fills a plain date, so it is read into a local
    // and copied over only when the key is present and nothing has failed so far.
    TimePoint pausedUntil;
    if (r.has("pausedUntil")) {
        r.field("pausedUntil", pausedUntil, readReferenceDate);
        if (r.ok())
            s.pausedUntil = pausedUntil;
    }
    r.field("pausedSites", s.pausedSites, readPausedSites);
    if (!r.ok())
        return std::nullopt;
    return s;
}

OrderedJson HalvonSettings::toJson() const
{
    OrderedJson o = OrderedJson::object();
    o["httpsFiltering"] = httpsFiltering;
    o["httpsExclusions"] = httpsExclusions;
    o["useNetworkExtension"] = useNetworkExtension;
    o["removeClientData"] = removeClientData;
    o["proxyPort"] = proxyPort;
    o["dnsProviderID"] = dnsProviderID;
    o["dnsCustomURL"] = dnsCustomURL;
    o["dnsOnlyUntrusted"] = dnsOnlyUntrusted;
    o["trustedNetworks"] = trustedNetworks;
    o["blockUndecrypted"] = blockUndecrypted;
    o["excludedApps"] = excludedApps;
    // Made an array before the loop, so having no scripts still writes an array, which
    // readUserscripts insists on.
    OrderedJson scripts = OrderedJson::array();
    for (const UserscriptEntry& entry : userscripts)
        scripts.push_back(entry.toJson());
    o["userscripts"] = std::move(scripts);
    o["blockWebRTC"] = blockWebRTC;
    o["blockGeolocation"] = blockGeolocation;
    o["blockNotifications"] = blockNotifications;
    o["firstPartyCookieMinutes"] = firstPartyCookieMinutes;
    o["safeSearch"] = safeSearch;
    // Without a pause the key is left out, and fromJson then skips it through its has() check.
    if (pausedUntil)
        o["pausedUntil"] = referenceSeconds(*pausedUntil);
    OrderedJson sites = OrderedJson::object();
    for (const auto& [host, end] : pausedSites)
        sites[host] = referenceSeconds(end);
    o["pausedSites"] = std::move(sites);
    return o;
}

std::optional<std::string> HalvonSettings::encode() const
{
    return writeJsonOrdered(toJson(), SlashStyle::Escaped);
}

std::optional<HalvonSettings> HalvonSettings::decode(std::string_view bytes)
{
    const auto json = parseJson(bytes);
    if (!json)
        return std::nullopt;
    return fromJson(*json);
}

// Gives usable settings in every case: the stored ones when they decode, otherwise the defaults.
// The caller is not told which of the two it received.
HalvonSettings HalvonSettings::load(const std::filesystem::path& folder)
{
    // One written before its files were kept private.
    AtomicFile::makePrivate(folder / kFileName);
    const auto bytes = AtomicFile::read(folder / kFileName);
    if (!bytes)
        return HalvonSettings{};
    if (auto settings = decode(*bytes))
        return std::move(*settings);
    // The next save replaces the settings file, so bytes that did not decode are first copied
    // under another name. An empty file holds nothing worth keeping.
    if (!bytes->empty())
        AtomicFile::write(folder / kUnreadableFileName, *bytes, AtomicFile::kPrivateFile);
    return HalvonSettings{};
}

// When encoding fails nothing is written, so the file on disk stays as it was. False stands for
// either failure, encoding or writing.
bool HalvonSettings::save(const std::filesystem::path& folder) const
{
    const auto bytes = encode();
    return bytes && AtomicFile::write(folder / kFileName, *bytes, AtomicFile::kPrivateFile);
}

// Written out by hand because texts and dates need the looser comparisons above. A new field has
// to be added here as well as in fromJson and toJson; left out, two records that differ only in
// that field would count as equal.
bool operator==(const HalvonSettings& a, const HalvonSettings& b)
{
    return a.httpsFiltering == b.httpsFiltering && sameTexts(a.httpsExclusions, b.httpsExclusions)
        && a.useNetworkExtension == b.useNetworkExtension && a.removeClientData == b.removeClientData
        && a.proxyPort == b.proxyPort && text::nfcEquals(a.dnsProviderID, b.dnsProviderID)
        && text::nfcEquals(a.dnsCustomURL, b.dnsCustomURL) && a.dnsOnlyUntrusted == b.dnsOnlyUntrusted
        && sameTexts(a.trustedNetworks, b.trustedNetworks) && a.blockUndecrypted == b.blockUndecrypted
        && sameTexts(a.excludedApps, b.excludedApps) && a.userscripts == b.userscripts
        && a.blockWebRTC == b.blockWebRTC && a.blockGeolocation == b.blockGeolocation
        && a.blockNotifications == b.blockNotifications && a.firstPartyCookieMinutes == b.firstPartyCookieMinutes
        && a.safeSearch == b.safeSearch && storedForm(a.pausedUntil) == storedForm(b.pausedUntil)
        && byCanonicalKey(a.pausedSites) == byCanonicalKey(b.pausedSites);
}

} // namespace ovelix
