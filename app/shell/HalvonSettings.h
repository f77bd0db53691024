#pragma once

#include "app/shell/UserscriptEntry.h"
#include "core/Json.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovelix {

// The settings that belong to this application alone and are never
// synchronised, stored as "halvon.json" beside "settings.json".
struct HalvonSettings {
    bool httpsFiltering = true;
    std::vector<std::string> httpsExclusions = defaultHTTPSExclusions(); // never decrypted, subdomains included
    bool useNetworkExtension = false;
    bool removeClientData = true;
    std::int64_t proxyPort = 18123;
    std::string dnsProviderID = "system";
    std::string dnsCustomURL;
    bool dnsOnlyUntrusted = false;
    std::vector<std::string> trustedNetworks;
    bool blockUndecrypted = true;
    std::vector<std::string> excludedApps;
    std::vector<UserscriptEntry> userscripts; // in installation order
    bool blockWebRTC = false;
    bool blockGeolocation = false;
    bool blockNotifications = false;
    std::int64_t firstPartyCookieMinutes = 0; // 0: no limit
    bool safeSearch = false;
    std::optional<TimePoint> pausedUntil;
    std::map<std::string, TimePoint> pausedSites; // host → end of its pause

    static constexpr std::string_view kFileName = "halvon.json";
    // Where an undecodable "halvon.json" is kept before the defaults replace it.
    static constexpr std::string_view kUnreadableFileName = "halvon.json.unreadable";

    // Eight domains of Apple's online services, two of end-to-end-encrypted
    // messengers, two of password managers, in that order.
    static const std::vector<std::string>& defaultHTTPSExclusions();

    // Tolerant of missing and null keys, strict about present ones; unknown
    // keys are ignored. None when the value is not such an object.
    static std::optional<HalvonSettings> fromJson(const Json& value);
    // Every key in field order, "pausedUntil" only when set; dates as seconds
    // since 2001-01-01 00:00:00 UTC.
    OrderedJson toJson() const;

    // The compact file form; none when a text is not valid UTF-8.
    std::optional<std::string> encode() const;
    static std::optional<HalvonSettings> decode(std::string_view bytes);

    // Reads "halvon.json" in `folder`; the defaults when it is missing or does
    // not decode. A non-empty file that does not decode is first copied to
    // "halvon.json.unreadable", so the user's settings are not lost when the
    // next change overwrites the file.
    static HalvonSettings load(const std::filesystem::path& folder);
    // Writes "halvon.json" in `folder` atomically; false when encoding or
    // writing failed (the old file then stays as it was).
    bool save(const std::filesystem::path& folder) const;

    // Field by field; texts by their canonical (NFC) forms; dates by their
    // stored form (seconds since 2001 as a double); `pausedSites` as a
    // dictionary, in any order.
    friend bool operator==(const HalvonSettings& a, const HalvonSettings& b);
};

} // namespace ovelix
