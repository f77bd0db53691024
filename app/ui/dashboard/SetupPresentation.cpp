/*
 * Decides the texts, icons and buttons of the two setup steps from a set of inputs. Routing is
 * complete while traffic is captured; trust is complete when the certificate is trusted or HTTPS
 * filtering is off. HalvonSetupSheet::refresh() copies the result into its widgets.
 */
#include "app/ui/dashboard/SetupPresentation.h"

#include "app/ui/common/Palette.h"

namespace ovelix {

SetupPresentation SetupPresentation::of(const Inputs& in)
{
    SetupPresentation p;
    p.route.complete = in.capturing;
    p.route.title = QStringLiteral("Route this computer's traffic through Ovelix");
    // The first matching reason wins, and a bypassing connection is tested before everything else,
    // even before capturing.
    p.route.detail = in.bypassedBy
                         ? QStringLiteral("This computer is online through \u201C") + *in.bypassedBy +
                               QStringLiteral("\u201D (a VPN or tethering connection), which does not use the "
                                              "desktop's proxy settings. Filtering resumes by itself on Wi-Fi or "
                                              "Ethernet.")
                     : in.desktopUnswitchable
                         ? QStringLiteral("This desktop has no proxy setting that Ovelix can change, so its traffic "
                                          "reaches Ovelix only through transparent capture.")
                     : in.noNetworkService && !in.capturing
                         ? QStringLiteral("This computer has no network connection to route yet. Ovelix routes it "
                                          "by itself as soon as one is there.")
                         : QStringLiteral("Happens by itself when protection is turned on. pkexec may ask for "
                                          "your password.");
    p.route.icon = p.route.complete ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
    p.route.iconColor = p.route.complete ? Palette::green() : QColor();
    p.route.doneWord = QStringLiteral("Done");
    // At most one of the two buttons is offered. While a connection bypasses the proxy settings
    // neither is; otherwise the desktop's ability to switch its proxy decides which.
    p.showsTryAgain = !p.route.complete && !in.bypassedBy && !in.desktopUnswitchable;
    p.showsTransparentCapture = !p.route.complete && !in.bypassedBy && in.desktopUnswitchable;
    p.tryAgainEnabled = in.running;

    p.trust.complete = in.certificateTrusted || !in.httpsFiltering;
    p.trust.title = QStringLiteral("Trust the Ovelix certificate");
    p.trust.detail = QStringLiteral("Lets Ovelix block ads inside secure (HTTPS) pages, video ads included. It was "
                                    "created on this computer and never leaves it.");
    // Also set while the step is open, when it reads "Skipped"; the sheet shows the word on
    // completion.
    p.trust.doneWord = in.certificateTrusted ? QStringLiteral("Done") : QStringLiteral("Skipped");
    if (!p.trust.complete) {
        // The colour is left invalid here, which the sheet replaces with its muted default.
        p.trust.icon = QStringLiteral("circle");
    } else if (in.certificateTrusted) {
        // Trust is tested before skipping, so a trusted certificate shows the green check even
        // with HTTPS filtering off.
        p.trust.icon = QStringLiteral("checkmark.circle.fill");
        p.trust.iconColor = Palette::green();
    } else {
        p.trust.icon = QStringLiteral("minus.circle.fill");
        p.trust.iconColor = Palette::slate();
    }
    p.trustEnabled = in.hasState;
    return p;
}

// Equals route.complete and trust.complete from of(), so a change to either rule has to be made
// here and in finishSetupIfComplete() too.
bool SetupPresentation::setupComplete(const Inputs& in)
{
    return in.capturing && (in.certificateTrusted || !in.httpsFiltering);
}

} // namespace ovelix
