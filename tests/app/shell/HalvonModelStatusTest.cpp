/*
 * Checks the pure functions that turn a snapshot of engine, capture, certificate and pause into a
 * status and two flags. The cases start from a snapshot where everything works and change a few
 * fields, so a row shows what those fields do. Failure wins over protection being off and over a
 * pause, off wins over a pause, and a pause wins over starting.
 */
#include "app/shell/HalvonModelStatus.h"

#include <gtest/gtest.h>

using namespace ovelix;
using Status = HalvonModelStatus;
using Phase = HalvonModelStatus::EnginePhase;

namespace {

// One hour after 2026-01-01T00:00:00Z; the functions take no current time, so a pause is active
// simply because this is set.
const TimePoint kEnd = TimePoint(std::chrono::seconds(1767229200));

// A snapshot in which everything works; each case changes what it names.
Status::Snapshot working()
{
    Status::Snapshot s;
    s.phase = Phase::running;
    s.protectionEnabled = true;
    s.systemProxyActive = true;
    s.certificateTrusted = true;
    s.httpsFiltering = true;
    return s;
}

TEST(HalvonModelStatus, TruthTable)
{
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to this plain function pointer and the
        // table needs no std::function.
        void (*change)(Status::Snapshot&);
        Status status;
        // Depends on capture alone: a connected tunnel, or an active proxy that is neither
        // bypassed nor on a desktop that cannot be switched. It stays true while the engine is
        // stopped or failed.
        bool capturing;
        // Needs a running engine, protection on, capture, and a trusted certificate unless HTTPS
        // filtering is off. A pause does not clear it, so "paused" is true here while "paused
        // while starting" is false.
        bool fullyProtected;
    } cases[] = {
        {"all in place", [](Status::Snapshot&) {}, Status::protectedStatus(), true, true},
        {"failed with protection off",
         [](Status::Snapshot& s) { s.phase = Phase::failed, s.failureMessage = "boom", s.protectionEnabled = false; },
         Status::failed("boom"), true, false},
        {"failed while paused", [](Status::Snapshot& s) { s.phase = Phase::failed, s.activePause = kEnd; },
         Status::failed(""), true, false},
        {"off", [](Status::Snapshot& s) { s.protectionEnabled = false; }, Status::off(), true, false},
        {"off beats a pause", [](Status::Snapshot& s) { s.protectionEnabled = false, s.activePause = kEnd; },
         Status::off(), true, false},
        {"paused", [](Status::Snapshot& s) { s.activePause = kEnd; }, Status::paused(kEnd), true, true},
        {"paused while starting", [](Status::Snapshot& s) { s.activePause = kEnd, s.phase = Phase::starting; },
         Status::paused(kEnd), true, false},
        {"stopped", [](Status::Snapshot& s) { s.phase = Phase::stopped; }, Status::starting(), true, false},
        {"starting", [](Status::Snapshot& s) { s.phase = Phase::starting; }, Status::starting(), true, false},
        {"no capture", [](Status::Snapshot& s) { s.systemProxyActive = false; }, Status::needsSetup(), false, false},
        {"proxy bypassed by a VPN", [](Status::Snapshot& s) { s.bypassedBy = "VPN"; }, Status::needsSetup(), false,
         false},
        {"proxy switched on a desktop without a proxy setting", [](Status::Snapshot& s) { s.desktopUnswitchable = true; },
         Status::needsSetup(), false, false},
        {"desktop without a proxy setting, the tunnel carries it",
         [](Status::Snapshot& s) { s.desktopUnswitchable = true, s.extensionConnected = true; },
         Status::protectedStatus(), true, true},
        {"bypassed but the tunnel carries it", [](Status::Snapshot& s) { s.bypassedBy = "VPN", s.extensionConnected = true; },
         Status::protectedStatus(), true, true},
        {"tunnel only",
         [](Status::Snapshot& s) { s.systemProxyActive = false, s.extensionConnected = true; },
         Status::protectedStatus(), true, true},
        {"untrusted with HTTPS filtering", [](Status::Snapshot& s) { s.certificateTrusted = false; },
         Status::needsSetup(), true, false},
        {"untrusted without HTTPS filtering",
         [](Status::Snapshot& s) { s.certificateTrusted = false, s.httpsFiltering = false; }, Status::protectedStatus(),
         true, true},
        {"trusted without HTTPS filtering", [](Status::Snapshot& s) { s.httpsFiltering = false; },
         Status::protectedStatus(), true, true},
        {"no capture and untrusted", [](Status::Snapshot& s) { s.systemProxyActive = false, s.certificateTrusted = false; },
         Status::needsSetup(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh snapshot for each row, so changes from one case cannot leak into the next.
        Status::Snapshot s = working();
        c.change(s);
        EXPECT_EQ(Status::of(s), c.status);
        EXPECT_EQ(Status::isCapturing(s), c.capturing);
        EXPECT_EQ(Status::isFullyProtected(s), c.fullyProtected);
    }
}

} // namespace
