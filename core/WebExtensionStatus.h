#pragma once

#include "core/Json.h"

#include <optional>

namespace ovelix {

// What is known of the browser web extension ("webextension-status.json").
struct WebExtensionStatus {
    std::optional<TimePoint> lastSeen;
    std::optional<bool> allWebsites; // none until the extension has reported it

    bool operator==(const WebExtensionStatus&) const = default;

    static std::optional<WebExtensionStatus> decode(const Json& json);
    Json encode() const; // absent fields are left out
};

} // namespace ovelix
