/*
 * Drives the setup sheet as a shown widget and checks that it follows the model and that its
 * buttons act on the model. The capture, extension and engine objects hold plain fields that a
 * test sets or counts, so a test alters one of them, lets the model hear of it, usually calls
 * settle(), and then reads labels, icons and buttons by object name. Clicks run the other way,
 * from button to model. The sheet is built before the engine runs, so a test that needs a running
 * engine or active capture must bring that about itself.
 */
#include "app/ui/dashboard/HalvonSetupSheet.h"

#include "tests/app/ui/UiFixture.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>

using namespace ovelix;

namespace {

struct SetupSheet : test::UiFixture {
    std::unique_ptr<HalvonSetupSheet> sheet;
    // The base SetUp has to come first because the model is used right after it. Setup is marked
    // as showing before the sheet exists, so a later false from showingSetup() proves that
    // something closed it. The sheet must really be shown, since isVisible() is false for any
    // child of a hidden widget.
    void SetUp() override
    {
        UiFixture::SetUp();
        model->setShowingSetup(true);
        sheet = std::make_unique<HalvonSetupSheet>(*model);
        sheet->show();
        settle();
    }
    QWidget* step(const char* name) const { return find<QWidget>(sheet.get(), name); }
    QString text(const char* stepName, const char* label) const
    {
        // The search starts at the step because both steps use the same label names, such as
        // "doneWord". The result is dereferenced at once, so both names must match object names in
        // the sheet.
        return step(stepName)->findChild<QLabel*>(label)->text();
    }
    QString icon(const char* stepName) const
    {
        // Compares the symbol's name, kept in a dynamic property, instead of rendered pixels.
        return step(stepName)->findChild<QLabel*>("icon")->property("symbol").toString();
    }
    QPushButton* button(const char* name) const { return find<QPushButton>(sheet.get(), name); }
    // Brings the model to active capture with an engine running. A failed ASSERT returns from this
    // helper, not from the test that called it.
    void capturing()
    {
        engineRunning();
        model->startCapture();
        settle();
        ASSERT_TRUE(model->isCapturing());
    }
};

TEST_F(SetupSheet, BothStepsOpenWhileTheEngineStarts)
{
    EXPECT_EQ(sheet->width(), 520);
    EXPECT_EQ(text("step.route", "title"), "Route this computer's traffic through Ovelix");
    EXPECT_EQ(icon("step.route"), "circle");
    EXPECT_EQ(icon("step.trust"), "circle");
    EXPECT_TRUE(button("tryAgain")->isVisible());
    EXPECT_FALSE(button("tryAgain")->isEnabled()) << "disabled while the engine starts";
    EXPECT_TRUE(button("trustButton")->isVisible());
    EXPECT_FALSE(button("trustButton")->isEnabled()) << "no state, so no certificate file";
    EXPECT_TRUE(button("skipHTTPS")->isVisible());
    EXPECT_FALSE(step("step.route")->findChild<QLabel*>("doneWord")->isVisible());

    // With the engine running both buttons become usable, and the click then completes the route
    // step: its icon changes, the button goes and the done word takes over.
    engineRunning();
    settle();
    EXPECT_TRUE(button("tryAgain")->isEnabled());
    EXPECT_TRUE(button("trustButton")->isEnabled());
    button("tryAgain")->click();
    settle();
    EXPECT_TRUE(model->isCapturing()) << "Try Again starts capture";
    EXPECT_EQ(icon("step.route"), "checkmark.circle.fill");
    EXPECT_FALSE(button("tryAgain")->isVisible());
    EXPECT_TRUE(step("step.route")->findChild<QLabel*>("doneWord")->isVisible());
}

// On a desktop without a proxy setting Ovelix can change, the switch has
// no effect: the route step says so and offers transparent capture, which
// installs the extension and captures with it once it is installed.
TEST_F(SetupSheet, ADesktopWithoutAProxySettingOffersTransparentCapture)
{
    // Set before protection is turned on, so that the very first attempt already meets a desktop
    // it cannot switch. The proxy then counts as active while nothing is captured, which is the
    // pair of values checked below.
    capture->switchableDesktop = false;
    engineRunning();
    model->setProtectionEnabled(true);
    settle();
    EXPECT_TRUE(model->systemProxyActive());
    EXPECT_FALSE(model->isCapturing());
    EXPECT_EQ(model->status(), HalvonModelStatus::needsSetup());
    EXPECT_EQ(text("step.route", "detail"), "This desktop has no proxy setting that Ovelix can change, so its traffic "
                                            "reaches Ovelix only through transparent capture.");
    EXPECT_EQ(icon("step.route"), "circle");
    EXPECT_FALSE(button("tryAgain")->isVisible());
    ASSERT_TRUE(button("useTransparentCapture")->isVisible());
    // QPixmap::save() does not create directories, so the folder has to exist before the grab.
    QDir(QStringLiteral(OVELIX_BINARY_DIR)).mkpath(QStringLiteral("screenshots"));
    {
        // A second sheet on the same model gives a picture of the state before the click. The
        // block destroys it, so that the rest of the test deals with one sheet again.
        HalvonSetupSheet shown(*model);
        shown.show();
        settle();
        EXPECT_TRUE(shown.grab().save(QStringLiteral(OVELIX_BINARY_DIR "/screenshots/setup-desktop-without-proxy.png")));
    }

    button("useTransparentCapture")->click();
    EXPECT_EQ(extension->activations, 1);
    EXPECT_TRUE(model->halvon().useNetworkExtension);
    EXPECT_TRUE(extension->connects.empty()) << "not installed yet";
    // The fields are changed before notify(), which is the model's cue to look at them. The first
    // notify() reports the installation and leads to one connect with the proxy port; the second
    // reports the connection, and from then on the model is capturing.
    extension->busy = false;
    extension->installed = ExtensionControl::Installation::installed;
    extension->notify();
    EXPECT_EQ(extension->connects, std::vector<int>{int(model->halvon().proxyPort)});
    EXPECT_FALSE(model->systemProxyActive()) << "the switch that reached nothing is undone";
    extension->connected = true;
    extension->notify();
    settle();
    EXPECT_TRUE(model->isCapturing());
    EXPECT_EQ(icon("step.route"), "checkmark.circle.fill");
    EXPECT_FALSE(button("useTransparentCapture")->isVisible());
}

// Offline there is nothing to point the proxy at: the route step says so, and
// "Try Again" and the switch leave it saying so until a connection is there;
// the next poll after one appears routes it without being asked.
TEST_F(SetupSheet, OfflineTheRouteStepSaysWhyAndRoutesOnceAConnectionAppears)
{
    capture->services = false;
    engineRunning();
    model->setProtectionEnabled(true);
    settle();
    EXPECT_FALSE(model->isCapturing());
    EXPECT_TRUE(model->noNetworkService());
    EXPECT_EQ(model->status(), HalvonModelStatus::needsSetup());
    const QString offline = QStringLiteral("This computer has no network connection to route yet. Ovelix routes it by "
                                           "itself as soon as one is there.");
    EXPECT_EQ(text("step.route", "detail"), offline);
    ASSERT_TRUE(button("tryAgain")->isVisible());
    button("tryAgain")->click();
    settle();
    EXPECT_EQ(text("step.route", "detail"), offline);
    EXPECT_EQ(model->alert(), std::nullopt) << "being offline is no failure";

    // One poll with its answers: the pending "/state" call gets no state and the log request an
    // empty reply. std::exchange clears each callback before it runs, so none is answered twice.
    auto cycle = [&] {
        model->poll([] {});
        for (auto& call : engine->calls)
            if (call->path == "/state" && call->done)
                std::exchange(call->done, nullptr)(std::nullopt);
        if (engine->logReply)
            std::exchange(engine->logReply, nullptr)({});
        settle();
    };
    cycle(); // the first cycle's capture restore, still offline
    // Still offline at the next cycle: nothing is tried.
    const int enables = capture->enables;
    cycle();
    EXPECT_EQ(capture->enables, enables);
    capture->services = true;
    // The connection is back, so this cycle makes exactly one enable attempt, and that one
    // succeeds.
    cycle();
    EXPECT_EQ(capture->enables, enables + 1);
    EXPECT_TRUE(model->isCapturing());
    EXPECT_FALSE(model->noNetworkService());
    EXPECT_EQ(icon("step.route"), "checkmark.circle.fill");
}

// Skipping settles the trust step, but the route step is still open, so the sheet has to stay.
TEST_F(SetupSheet, SkippingHTTPSWithoutCaptureLeavesTheSheetOpen)
{
    button("skipHTTPS")->click();
    settle();
    EXPECT_FALSE(model->halvon().httpsFiltering);
    EXPECT_TRUE(model->showingSetup());
    EXPECT_EQ(icon("step.trust"), "minus.circle.fill");
    EXPECT_EQ(text("step.trust", "doneWord"), "Skipped");
    EXPECT_FALSE(find<QWidget>(sheet.get(), "trustActions")->isVisible());
}

// Capture has already settled the route step, so skipping HTTPS settles the last open one and the
// sheet closes.
TEST_F(SetupSheet, SkippingHTTPSWithCaptureClosesTheSheet)
{
    capturing();
    EXPECT_TRUE(model->showingSetup()) << "showing it does not close it";
    button("skipHTTPS")->click();
    settle();
    EXPECT_FALSE(model->showingSetup());
}

TEST_F(SetupSheet, DoneClosesWithoutChangingAnythingElse)
{
    capturing();
    // Protection is switched on first so that the check after the click can tell an untouched
    // setting from one that Done has reset.
    model->editSettings([](AppSettings& s) { s.protectionEnabled = true; });
    button("doneButton")->click();
    EXPECT_FALSE(model->showingSetup());
    EXPECT_TRUE(model->settings().protectionEnabled);
    EXPECT_TRUE(model->halvon().httpsFiltering);
    EXPECT_TRUE(button("doneButton")->isDefault()) << "Return presses it";
}

} // namespace
