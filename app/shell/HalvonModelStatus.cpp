/*
 * Reduces a Snapshot to one status through ordered tests, with isCapturing shared by the status
 * and the switch answer so both judge capture alike.
 */
#include "app/shell/HalvonModelStatus.h"

namespace ovelix {

bool HalvonModelStatus::isCapturing(const Snapshot& s)
{
    if (s.systemProxyActive && !s.bypassedBy && !s.desktopUnswitchable)
        return true;
    return s.extensionConnected;
}

bool HalvonModelStatus::isFullyProtected(const Snapshot& s)
{
    return s.protectionEnabled && s.phase == EnginePhase::running && isCapturing(s)
        && (s.certificateTrusted || !s.httpsFiltering);
}

HalvonModelStatus HalvonModelStatus::of(const Snapshot& s)
{
    if (s.phase == EnginePhase::failed)
        return failed(s.failureMessage);
    if (!s.protectionEnabled)
        return off();
    if (s.activePause)
        return paused(*s.activePause);
    if (s.phase != EnginePhase::running)
        return starting();
    if (!isCapturing(s))
        return needsSetup();
    // Trust matters only while HTTPS filtering is on: untrusted with filtering off is still
    // protected, untrusted with it on needs setup.
    if (s.certificateTrusted)
        return protectedStatus();
    return s.httpsFiltering ? needsSetup() : protectedStatus();
}

} // namespace ovelix
