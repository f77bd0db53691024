#pragma once

#include "app/shell/HalvonSettings.h"
#include "core/AppSettings.h"
#include "core/Json.h"

#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// The engine's configuration document (the body of PUT /config), built from
// both settings records and the model's live state. Everything here is a pure
// function of its arguments, so the document can be checked byte for byte.
class EngineConfig {
public:
    // The DNS-over-HTTPS service the engine is told to use.
    struct DNS {
        std::string url;                    // the address as the user wrote it (trimmed for the custom service)
        std::vector<std::string> bootstrap; // the service's plain addresses; empty for the custom service
        friend bool operator==(const DNS&, const DNS&) = default;
    };

    // What the document is built from.
    struct Inputs {
        const AppSettings& settings;
        const HalvonSettings& halvon;
        bool certificateTrusted = false;
        std::optional<std::string> currentNetwork; // the Wi-Fi name while trusted-network DNS is on
        TimePoint now;
    };

    // The whole-app pause's end while it lies strictly after `now`.
    static std::optional<TimePoint> activePause(const HalvonSettings& halvon, TimePoint now);
    // Hosts whose site pause ends strictly after `now`, earliest end first
    // (ties keep the stored order).
    static std::vector<std::string> activePausedSites(const HalvonSettings& halvon, TimePoint now);
    // Trusted-network DNS is on and the current Wi-Fi name is one of the
    // trusted names (exact, case-sensitive).
    static bool isOnTrustedNetwork(const HalvonSettings& halvon, const std::optional<std::string>& currentNetwork);
    // None for the system resolver, on a trusted network, or when the address
    // is not an https address with a host.
    static std::optional<DNS> dnsConfiguration(const HalvonSettings& halvon,
                                               const std::optional<std::string>& currentNetwork);

    // The document with its members in the engine's fixed order.
    static OrderedJson document(const Inputs& inputs);
    // The compact encoded document; empty when a text cannot be encoded.
    static std::string make(const Inputs& inputs);
};

} // namespace ovelix
