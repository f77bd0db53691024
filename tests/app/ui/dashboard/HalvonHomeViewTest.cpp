/*
 * Drives the home view through a model over fakes and reads the result back from child widgets
 * found by object name. A test changes the fake engine, the fake capture or the model, lets the
 * event loop run the queued refresh with settle(), and then checks texts, visibility and enabled
 * state. In the other direction it clicks rows and buttons and looks at the requests the fake
 * engine recorded, at the model, or at the sections passed to the view's callback. Without
 * settle() after a change, the old display would be read.
 */
#include "app/ui/dashboard/HalvonHomeView.h"

#include "app/ui/common/BoldSwitch.h"
#include "app/ui/common/ColorTile.h"
#include "app/ui/common/HomeRow.h"
#include "app/ui/common/Palette.h"
#include "app/ui/common/PillButton.h"
#include "app/ui/dashboard/CategoryBar.h"
#include "tests/app/ui/UiFixture.h"

#include <QLabel>
#include <QPushButton>

using namespace ovelix;

namespace {

// The view refers to the model and its callback writes to selected. Both outlive it: members of a
// derived class are destroyed before those of its base, and within the class the last declared
// goes first.
struct HomeView : test::UiFixture {
    std::vector<std::optional<HalvonSection>> selected;
    std::unique_ptr<HalvonHomeView> view;

    // The model must exist before the view, and the locale is fixed first because the expected
    // figures are English. The view is shown because isVisible() is false for children of a hidden
    // window.
    void SetUp() override
    {
        UiFixture::SetUp();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        view = std::make_unique<HalvonHomeView>(*model, [this](auto s) { selected.push_back(s); });
        view->resize(700, 900);
        view->show();
        settle();
    }
    QString text(const char* name) const { return find<QLabel>(view.get(), name)->text(); }
    HomeRow* row(const char* name) const { return find<HomeRow>(view.get(), name); }
    QString tile(const char* name) const { return find<ColorTile>(view.get(), name)->value(); }
    // Counts over the whole test, not since the last check, so a second request to the same path
    // would give 2.
    int calls(const char* path) const
    {
        int n = 0;
        for (auto& call : engine->calls)
            n += call->path == path && call->method == "POST";
        return n;
    }
};

TEST_F(HomeView, WithoutEngineStateEverythingReadsZero)
{
    EXPECT_EQ(text("blockedCount"), "0");
    EXPECT_EQ(text("requestsChecked"), "of 0 requests checked");
    for (const char* name : {"tile.ads", "tile.trackers", "tile.threats", "tile.pages"})
        EXPECT_EQ(tile(name), "0") << name;
    EXPECT_EQ(find<ColorTile>(view.get(), "tile.pages")->label(), "Pages cleaned");
    EXPECT_EQ(find<ColorTile>(view.get(), "tile.threats")->ink(), Palette::cocoa());
    const auto capsules = find<CategoryBar>(view.get(), "categoryBar")->capsules();
    EXPECT_EQ(capsules.size(), 1u) << "only the grey remainder";
    // Without a state the rule count stays blank instead of reading as zero rules.
    EXPECT_EQ(row("row.update")->value(), "");
    EXPECT_FALSE(find<QWidget>(view.get(), "mostBlockedCard")->isVisible());
    EXPECT_FALSE(find<QWidget>(view.get(), "certificateCard")->isVisible());
    // Picker and update follow the engine's phase alone.
    EXPECT_FALSE(row("row.picker")->isEnabled());
    EXPECT_FALSE(row("row.update")->isEnabled());
    engine->phaseValue = HalvonModelStatus::EnginePhase::running;
    notifyEngine();
    settle();
    EXPECT_TRUE(row("row.picker")->isEnabled());
    EXPECT_TRUE(row("row.update")->isEnabled());
    EXPECT_TRUE(row("row.log")->isEnabled());
    EXPECT_TRUE(row("row.reset")->isEnabled());
}

TEST_F(HomeView, ShowsTheEngineFiguresAfterAQueuedRefresh)
{
    EngineState state;
    // Some tiles add up several figures: ads are 600 + 34 = 634 and threats are 30 + 0 + 2 = 32.
    state.stats = {12345, 1234, 600, 200, 30, 0, 34, 2, 77};
    state.filters.networkFilters = 60000;
    state.filters.cosmeticFilters = 2345;
    state.apps = {{"Firefox", "/usr/bin/firefox", 900, 300}, {"curl", "/usr/bin/curl", 5, 0},
                  {"<b>Chromium</b>", "/usr/bin/chromium", 1200, 1100}, {"a", "/a", 2, 1}, {"b", "/b", 3, 2}};
    engineRunning(state);
    EXPECT_EQ(text("blockedCount"), "0") << "nothing is redrawn before the event loop turns";
    settle();
    EXPECT_EQ(text("blockedCount"), "1.23K");
    EXPECT_EQ(text("requestsChecked"), "of 12.3K requests checked");
    EXPECT_EQ(tile("tile.ads"), "634");
    EXPECT_EQ(tile("tile.trackers"), "200");
    EXPECT_EQ(tile("tile.threats"), "32");
    EXPECT_EQ(tile("tile.pages"), "77");
    // Network and cosmetic filters are added: 60000 + 2345 = 62345, shortened to 62.3K.
    EXPECT_EQ(row("row.update")->value(), "62.3K rules");
    EXPECT_EQ(find<CategoryBar>(view.get(), "categoryBar")->capsules().size(), 4u);

    auto* card = find<QWidget>(view.get(), "mostBlockedCard");
    EXPECT_TRUE(card->isVisible());
    QStringList names;
    // Looks for more rows than are expected, so that a surplus one would show up in the names.
    for (int i = 0; i < 5; ++i)
        if (auto* r = card->findChild<QWidget*>(QStringLiteral("app.%1").arg(i)))
            names << r->findChild<QLabel*>("appName")->text();
    // The engine's order is kept, although Chromium has more blocked than Firefox. curl is left
    // out with nothing blocked, and b because the card ends after three.
    EXPECT_EQ(names, QStringList({"Firefox", "<b>Chromium</b>", "a"}));
    auto* firefox = card->findChild<QWidget*>("app.0");
    EXPECT_EQ(firefox->findChild<QLabel*>("appFigures")->text(), "300 of 900");
    // An application's name is outside text, so the tags in the second name must appear as typed.
    EXPECT_EQ(firefox->findChild<QLabel*>("appName")->textFormat(), Qt::PlainText);
}

TEST_F(HomeView, RowsSendEngineRequestsAndApplyTheReply)
{
    EngineState state;
    engineRunning(state);
    settle();
    EXPECT_EQ(row("row.picker")->title(), "Hide an element on a page");
    row("row.picker")->click();
    EXPECT_EQ(calls("/picker/arm"), 1);
    // The fake engine only records the request, so the test supplies the armed state itself. The
    // title follows that state, and the same row then cancels instead of arming.
    state.pickerArmed = true;
    engineRunning(state);
    settle();
    EXPECT_EQ(row("row.picker")->title(), QString::fromUtf8("Waiting for you to switch to your browser\u2026"));
    row("row.picker")->click();
    EXPECT_EQ(calls("/picker/cancel"), 1);

    row("row.update")->click();
    // Clicked after the update row, so the last recorded call, which is answered below, is the
    // reset.
    row("row.reset")->click();
    EXPECT_EQ(calls("/update"), 1);
    EXPECT_EQ(calls("/stats/reset"), 1);
    // Replies go to the engine controller; a failed one (none) too, changing nothing.
    test::FakeEngineControl::answer(*engine->calls.back(), std::nullopt);
    // Guards the next line, since back() on an empty container is undefined.
    ASSERT_FALSE(engine->applied.empty());
    EXPECT_EQ(engine->applied.back(), std::nullopt);

    state.updating = true;
    engineRunning(state);
    settle();
    EXPECT_EQ(row("row.update")->title(), QString::fromUtf8("Updating filters\u2026"));
    EXPECT_FALSE(row("row.update")->isEnabled());
}

TEST_F(HomeView, LinksWriteTheSectionBinding)
{
    row("row.log")->click();
    EngineState state;
    state.apps = {{"Firefox", "/usr/bin/firefox", 9, 3}};
    engineRunning(state);
    settle();
    find<QPushButton>(view.get(), "allApps")->click();
    // The indexing below needs both entries, so the test stops here if one is missing.
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[0], HalvonSection::log);
    EXPECT_EQ(selected[1], HalvonSection::apps);
}

TEST_F(HomeView, StatusCardSwitchAndFinishSetup)
{
    auto* finish = find<PillButton>(view.get(), "finishSetup");
    auto* toggle = find<BoldSwitch>(view.get(), "protectionSwitch");
    EXPECT_EQ(text("statusTitle"), QString::fromUtf8("Starting\u2026"));
    EXPECT_FALSE(finish->isVisible());

    // Running but not capturing: setup is missing.
    engineRunning();
    capture->failure = QStringLiteral("The administrator password was refused.");
    settle();
    EXPECT_EQ(model->status(), HalvonModelStatus::needsSetup());
    EXPECT_EQ(text("statusTitle"), "Finish setup");
    EXPECT_EQ(text("statusDetail"), "Ovelix is not receiving this computer's traffic yet.");
    EXPECT_TRUE(finish->isVisible());
    EXPECT_EQ(finish->textColor(), Palette::orange());
    // The switch is off while setup is missing, which is why the next click on it turns protection
    // on.
    EXPECT_FALSE(toggle->isChecked());
    finish->click();
    EXPECT_TRUE(model->showingSetup());

    // The switch calls the model: capture works now and HTTPS filtering is off.
    model->setShowingSetup(false);
    capture->failure.reset();
    model->editHalvon([](HalvonSettings& h) { h.httpsFiltering = false; });
    toggle->click();
    settle();
    EXPECT_EQ(model->status(), HalvonModelStatus::protectedStatus());
    EXPECT_EQ(text("statusTitle"), "Protected");
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(finish->isVisible());

    toggle->click();
    settle();
    // Looks at the stored setting too, because the title alone would not prove that the click
    // reached it.
    EXPECT_FALSE(model->settings().protectionEnabled);
    EXPECT_EQ(text("statusTitle"), "Protection is off");
    EXPECT_FALSE(toggle->isChecked());
}

TEST_F(HomeView, CertificateCardAfterTrustWasCheckedUntilTrusted)
{
    engineRunning();
    settle();
    EXPECT_FALSE(find<QWidget>(view.get(), "certificateCard")->isVisible()) << "trust not yet evaluated";
    // One poll cycle evaluates trust: not trusted.
    model->poll([] {});
    // The fake leaves requests pending until the test answers them. Taking the callback out before
    // running it makes sure that no request is answered twice. The empty answer stands for a
    // failed request, and trust is still evaluated afterwards.
    for (auto& call : engine->calls)
        if (call->path == "/state" && call->done)
            std::exchange(call->done, nullptr)(std::nullopt);
    settle();
    ASSERT_TRUE(model->certificateChecked());
    auto* card = find<QWidget>(view.get(), "certificateCard");
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(card->findChild<QLabel*>("certificateTitle")->text(), "Ovelix certificate is not trusted yet");
    auto* trust = find<QPushButton>(view.get(), "trustButton");
    EXPECT_EQ(trust->text(), QString::fromUtf8("Trust\u2026"));
    EXPECT_TRUE(trust->isEnabled());
    trust->click();
    settle();
    EXPECT_TRUE(model->certificateTrusted());
    EXPECT_FALSE(card->isVisible());

    // HTTPS filtering off never shows it.
    capture->trusted = false;
    model->removeCertificateTrust();
    settle();
    // The card follows the present trust, so it returns even though the certificate was trusted
    // before.
    EXPECT_TRUE(card->isVisible());
    // Trust is still missing here, so only the setting can be what hides the card.
    model->editHalvon([](HalvonSettings& h) { h.httpsFiltering = false; });
    settle();
    EXPECT_FALSE(card->isVisible());
}

TEST_F(HomeView, FailureMessageIsPlainText)
{
    engine->phaseValue = HalvonModelStatus::EnginePhase::failed;
    engine->failure = QStringLiteral("<img src=x> died");
    notifyEngine();
    settle();
    EXPECT_EQ(text("statusTitle"), "Engine stopped");
    EXPECT_EQ(text("statusDetail"), "<img src=x> died");
    // text() returns the same string for rich text, so only the format proves that the markup is
    // not interpreted.
    EXPECT_EQ(find<QLabel>(view.get(), "statusDetail")->textFormat(), Qt::PlainText);
}

} // namespace
