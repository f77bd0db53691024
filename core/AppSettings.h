#pragma once

#include "core/CustomFilterList.h"
#include "core/DNSSettings.h"
#include "core/Json.h"
#include "core/ProtectionLevel.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovelix {

// The user's shared filtering setup: a plain value. Stored as "settings.json",
// carried in backups, partly synchronised, and the source of the engine's
// configuration.
struct AppSettings {
    using IdSet = std::set<std::string>;

    bool protectionEnabled = true;
    ProtectionLevel level = ProtectionLevel::standard;
    bool autoRegionalLists = true;      // add the lists of the preferred languages on applyLevel
    IdSet extraLanguageLists;           // regional lists switched on by hand
    IdSet enabledLists;                 // catalogue lists in use (defaults: FilterCatalog::defaultEnabledIDs)
    std::vector<CustomFilterList> customLists;
    std::string userRules;              // one rule per line
    std::vector<std::string> allowlist; // hosts on which nothing is filtered, in the user's order
    bool blockThirdPartyCookies = false;
    bool stripTrackingParameters = true;
    bool sendGlobalPrivacyControl = true;
    bool hideReferrer = false;
    bool youtubeAdBlocking = true;
    bool youtubeHideShorts = false;
    std::int64_t autoUpdateHours = 24;
    DNSSettings dns;

    AppSettings();
    static AppSettings defaults() { return AppSettings(); }

    // Tolerant reading: a missing or null key keeps its default, unknown keys
    // are ignored, one value of the wrong type or form fails the whole record.
    // Without "level" the level is standard when the enabled lists equal the
    // catalogue defaults, custom otherwise.
    static std::optional<AppSettings> decode(const Json& json);
    // All 16 keys; sets as sorted arrays.
    Json encode() const;

    // Field by field: sets order-free, ordered lists in order, texts by their
    // canonical (NFC) forms.
    bool operator==(const AppSettings& other) const;

    // Puts a level into effect: for a preset, recomputes the enabled lists
    // (level lists, regional lists of the languages when automatic, hand-picked
    // language lists, parental lists kept) and the two lockdown switches.
    void applyLevel(ProtectionLevel newLevel, const std::vector<std::string>& preferredLanguages);

    // See normalizedHost in core/HostChecks.h.
    static std::optional<std::string> normalizedHost(std::string_view input);
};

} // namespace ovelix
