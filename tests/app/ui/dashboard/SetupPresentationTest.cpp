/*
 * Checks the two steps of the setup sheet, routing and trust, and the rule for when setup is
 * complete. Every case fills an Inputs value and passes it to a static function, so no engine,
 * widget or model is needed. The route step is picked by precedence among capture, a bypassing
 * connection, an unswitchable desktop and a missing network; the trust step depends on trust,
 * HTTPS filtering and whether there is a state.
 */
#include "app/ui/dashboard/SetupPresentation.h"

#include "app/ui/common/Palette.h"

#include <gtest/gtest.h>

using namespace ovelix;

namespace {

using In = SetupPresentation::Inputs;

TEST(SetupPresentation, RouteStep)
{
    // Default inputs stand for an engine that is not running: Try Again is shown but disabled. An
    // invalid icon colour means that the step names no colour of its own.
    SetupPresentation p = SetupPresentation::of(In{});
    EXPECT_FALSE(p.route.complete);
    EXPECT_EQ(p.route.title, "Route this computer's traffic through Ovelix");
    EXPECT_EQ(p.route.detail,
              "Happens by itself when protection is turned on. pkexec may ask for your password.");
    EXPECT_EQ(p.route.icon, "circle");
    EXPECT_FALSE(p.route.iconColor.isValid());
    EXPECT_TRUE(p.showsTryAgain);
    EXPECT_FALSE(p.tryAgainEnabled) << "engine not running";

    In running;
    running.running = true;
    EXPECT_TRUE(SetupPresentation::of(running).tryAgainEnabled);

    // Copied from the running case, so the missing network is the one difference. Try Again stays
    // visible, unlike in the two cases that follow.
    In offline = running;
    offline.noNetworkService = true;
    p = SetupPresentation::of(offline);
    EXPECT_EQ(p.route.detail, "This computer has no network connection to route yet. Ovelix routes it by itself as "
                              "soon as one is there.");
    EXPECT_TRUE(p.showsTryAgain);

    // A VPN or tethering connection ignores the proxy settings, so trying again could not help and
    // the button is hidden. The connection's name is put into the sentence in typographic quotes.
    In vpn;
    vpn.running = true;
    vpn.bypassedBy = QStringLiteral("Work VPN");
    p = SetupPresentation::of(vpn);
    EXPECT_EQ(p.route.detail,
              QString::fromUtf8("This computer is online through \u201CWork VPN\u201D (a VPN or tethering connection), "
                                "which does not use the desktop's proxy settings. Filtering resumes by itself on "
                                "Wi-Fi or Ethernet."));
    EXPECT_FALSE(p.showsTryAgain);

    // The desktop's proxy cannot be switched, so the button for transparent capture takes the
    // place of Try Again. With a switchable desktop that offer stays hidden.
    In unswitchable;
    unswitchable.running = true;
    unswitchable.desktopUnswitchable = true;
    p = SetupPresentation::of(unswitchable);
    EXPECT_EQ(p.route.detail, "This desktop has no proxy setting that Ovelix can change, so its traffic reaches "
                              "Ovelix only through transparent capture.");
    EXPECT_FALSE(p.showsTryAgain);
    EXPECT_TRUE(p.showsTransparentCapture);
    EXPECT_FALSE(SetupPresentation::of(running).showsTransparentCapture);

    In capturing;
    capturing.capturing = true;
    p = SetupPresentation::of(capturing);
    EXPECT_TRUE(p.route.complete);
    EXPECT_EQ(p.route.icon, "checkmark.circle.fill");
    EXPECT_EQ(p.route.iconColor, Palette::green());
    EXPECT_EQ(p.route.doneWord, "Done");
    EXPECT_FALSE(p.showsTryAgain);
    // Capture that already works outranks the unswitchable desktop, so the offer has to disappear.
    capturing.desktopUnswitchable = true; // captured through the extension
    EXPECT_FALSE(SetupPresentation::of(capturing).showsTransparentCapture);
}

TEST(SetupPresentation, TrustStep)
{
    // The step is complete when the certificate is trusted or HTTPS filtering is off. Trust is
    // looked at first: in the fourth row filtering is off as well, yet the step reads "Done" and
    // not "Skipped". The trust button follows hasState alone, even on a complete step.
    const struct {
        bool trusted, https, hasState;
        bool complete;
        const char *icon, *word;
        QColor colour;
        bool trustEnabled;
    } rows[] = {
        {false, true, false, false, "circle", "Skipped", QColor(), false},
        {false, true, true, false, "circle", "Skipped", QColor(), true},
        {false, false, true, true, "minus.circle.fill", "Skipped", Palette::slate(), true},
        {true, false, true, true, "checkmark.circle.fill", "Done", Palette::green(), true},
        {true, true, true, true, "checkmark.circle.fill", "Done", Palette::green(), true},
    };
    for (const auto& row : rows) {
        In in;
        in.certificateTrusted = row.trusted;
        in.httpsFiltering = row.https;
        in.hasState = row.hasState;
        const SetupPresentation p = SetupPresentation::of(in);
        EXPECT_EQ(p.trust.complete, row.complete);
        EXPECT_EQ(p.trust.icon, row.icon);
        EXPECT_EQ(p.trust.iconColor, row.colour);
        // The done word is compared for complete steps alone, so the word in the first two rows
        // has no effect.
        if (row.complete) {
            EXPECT_EQ(p.trust.doneWord, row.word);
        }
        EXPECT_EQ(p.trustEnabled, row.trustEnabled);
        EXPECT_EQ(p.trust.title, "Trust the Ovelix certificate");
    }
}

// The rule is capture and (trust or no HTTPS filtering). The inputs change one at a time: without
// HTTPS but also without capture it fails, capture makes it hold, HTTPS filtering breaks it again,
// and trust restores it.
TEST(SetupPresentation, CompleteNeedsCaptureAndTrustOrNoHTTPS)
{
    In in;
    EXPECT_FALSE(SetupPresentation::setupComplete(in));
    in.httpsFiltering = false;
    EXPECT_FALSE(SetupPresentation::setupComplete(in)) << "capture missing";
    in.capturing = true;
    EXPECT_TRUE(SetupPresentation::setupComplete(in));
    in.httpsFiltering = true;
    EXPECT_FALSE(SetupPresentation::setupComplete(in));
    in.certificateTrusted = true;
    EXPECT_TRUE(SetupPresentation::setupComplete(in));
}

} // namespace
