#pragma once

#include "core/AppSettings.h"
#include "core/Json.h"
#include "core/ProtectionLevel.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovelix {

// The part of the shared settings kept in step between the user's machines,
// with the time of the change and the machine that made it.
struct SyncedSettings {
    ProtectionLevel level = ProtectionLevel::standard;
    std::set<std::string> customLists; // the hand-picked lists of the custom level
    bool autoRegionalLists = true;
    std::set<std::string> extraLanguageLists;
    bool adultBlocking = false;
    std::vector<std::string> allowlist;
    std::string userRules;
    bool youtubeAdBlocking = true;
    bool youtubeHideShorts = false;
    TimePoint modified;
    std::string device;

    bool operator==(const SyncedSettings&) const = default;

    static SyncedSettings make(const AppSettings& settings, TimePoint modified, std::string device);

    // Equal in everything but `modified` and `device`.
    bool hasSameContent(const SyncedSettings& other) const;

    // `current` with this payload's values put into effect; the fields the
    // payload does not carry stay as they are.
    AppSettings apply(const AppSettings& current, const std::vector<std::string>& preferredLanguages) const;

    // The stored payload with what only this machine has added: its allowlist
    // entries and its rule lines. Everything else is the stored payload's.
    static SyncedSettings mergeForEnable(const SyncedSettings& remote, const AppSettings& local);

    // The stored form: a compact JSON object with the eleven keys in field
    // order, "/" written as "\/", `modified` as seconds since 2001-01-01 UTC
    // with fractions. None when a text is not valid UTF-8.
    std::optional<std::string> encode() const;
    // Every key is required, in any order; unknown keys are ignored.
    static std::optional<SyncedSettings> decode(std::string_view bytes);
};

} // namespace ovelix
