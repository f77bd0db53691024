#pragma once

#include "core/Json.h"

#include <optional>
#include <string>

namespace ovelix {

// The protection status every status display shows, first match wins:
// a failed engine, protection off, a running pause, an engine not yet
// running, missing capture or trust, else protected.
struct HalvonModelStatus {
    enum class Kind { failed, paused, protectedStatus, needsSetup, starting, off };

    Kind kind = Kind::off;
    std::string message;              // failed: the engine's failure text
    std::optional<TimePoint> until;   // paused: the end of the pause

    static HalvonModelStatus failed(std::string message) { return {Kind::failed, std::move(message), std::nullopt}; }
    static HalvonModelStatus paused(TimePoint end) { return {Kind::paused, {}, end}; }
    static HalvonModelStatus protectedStatus() { return {Kind::protectedStatus, {}, std::nullopt}; }
    static HalvonModelStatus needsSetup() { return {Kind::needsSetup, {}, std::nullopt}; }
    static HalvonModelStatus starting() { return {Kind::starting, {}, std::nullopt}; }
    static HalvonModelStatus off() { return {Kind::off, {}, std::nullopt}; }

    friend bool operator==(const HalvonModelStatus&, const HalvonModelStatus&) = default;

    // The engine's phase as the status needs it.
    enum class EnginePhase { stopped, starting, running, failed };

    // Everything the status and the two capture answers are computed from.
    struct Snapshot {
        EnginePhase phase = EnginePhase::stopped;
        std::string failureMessage;       // with EnginePhase::failed
        bool protectionEnabled = true;
        std::optional<TimePoint> activePause;
        bool systemProxyActive = false;
        std::optional<std::string> bypassedBy;
        bool desktopUnswitchable = false; // the desktop has no setting the proxy switch reaches
        bool extensionConnected = false;
        bool certificateTrusted = false;
        bool httpsFiltering = true;
    };

    // Traffic reaches the engine: the system proxy points at it, the
    // desktop's programs follow it and nothing bypasses it, or else the tunnel
    // is connected.
    static bool isCapturing(const Snapshot& s);
    // What the protection switches show: on, running, capturing, and trusted
    // unless HTTPS filtering is off. A pause does not turn it off.
    static bool isFullyProtected(const Snapshot& s);
    static HalvonModelStatus of(const Snapshot& s);
};

} // namespace ovelix
