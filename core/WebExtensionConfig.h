#pragma once

#include "core/AppSettings.h"
#include "core/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// The configuration handed to the browser web extension ("webextension.json").
// It has no default: a missing or incomplete file reads as none.
struct WebExtensionConfig {
    bool enabled = true;
    std::vector<std::string> allowlist;
    bool youtubeAdBlocking = true;
    bool youtubeHideShorts = false;
    bool stripTrackingParameters = true;
    bool sendGlobalPrivacyControl = true;
    bool hideReferrer = false;
    std::vector<std::string> trackingParameters; // always the full built-in list
    std::int64_t revision = 0;

    WebExtensionConfig() = default;
    WebExtensionConfig(const AppSettings& settings, std::int64_t revision);

    // Field by field, the lists in order; texts by their canonical forms.
    bool operator==(const WebExtensionConfig& other) const;

    // All nine keys are required.
    static std::optional<WebExtensionConfig> decode(const Json& json);
    Json encode() const;
};

} // namespace ovelix
