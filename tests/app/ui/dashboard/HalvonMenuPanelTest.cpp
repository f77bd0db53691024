/*
 * Drives the menu panel over a model with fake parts, on a clock that moves only when a test
 * advances it. Tests bring the model into a state, let the queued refresh run with settle(), and
 * read the panel's children by object name. Clicks are checked through the model, the fake
 * engine's recorded requests, or two counters raised by the panel's actions. The last test
 * measures text instead: it rebuilds the panel in several locales and checks that its one-line
 * texts still fit the fixed width.
 */
#include "app/ui/dashboard/HalvonMenuPanel.h"

#include "app/ui/common/BoldSwitch.h"
#include "app/ui/common/Palette.h"
#include "app/ui/common/PillButton.h"
#include "app/ui/common/ShrinkLabel.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/dashboard/StatusPresentation.h"
#include "app/ui/dashboard/MiniTile.h"
#include "tests/app/ui/UiFixture.h"

#include <QFontInfo>
#include <QLabel>
#include <QLocale>
#include <QTime>
#include <QPushButton>
#include <QTimer>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

// The panel's actions write to the counters and the panel refers to the model, so it is declared
// last and destroyed before them.
struct MenuPanel : test::UiFixture {
    int opened = 0;
    int quits = 0;
    std::unique_ptr<HalvonMenuPanel> panel;

    void SetUp() override
    {
        UiFixture::SetUp();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The first action counts openings of the main window and the second counts quits. The
        // third has no effect in these tests.
        panel = std::make_unique<HalvonMenuPanel>(
            *model, HalvonMenuPanel::Actions{[this] { ++opened; }, [this] { ++quits; }, [] {}});
        panel->show();
        settle();
    }
    // The default type serves checks of visibility or enabled state, which any widget has.
    template <class W = QWidget>
    W* get(const char* name) const
    {
        return find<W>(panel.get(), name);
    }
    QString title() const { return get<ShrinkLabel>("statusTitle")->text(); }
    // Running, capturing through the proxy, HTTPS filtering off: protected.
    void protect()
    {
        engineRunning();
        model->editHalvon([](HalvonSettings& h) { h.httpsFiltering = false; });
        model->setProtectionEnabled(true);
        settle();
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(model->status(), HalvonModelStatus::protectedStatus());
    }
    // One poll cycle whose log shows these pages, oldest first.
    void visit(const QStringList& hosts)
    {
        // Cleared first, so that the check below proves that this poll asked for the log and not
        // an earlier one.
        engine->logReply = nullptr;
        model->poll([] {});
        // The log is asked for only after the state request has been answered. A failed answer is
        // enough, and taking the callback out keeps a later visit from answering it again.
        for (auto& call : engine->calls)
            if (call->path == "/state" && call->done)
                std::exchange(call->done, nullptr)(std::nullopt);
        ASSERT_TRUE(engine->logReply) << "the poll asks for the log";
        std::vector<EngineControl::LogRow> rows;
        // Ids rise from 1 in list order, so the last host counts as the newest: of five hosts it
        // gets id 5.
        for (const QString& host : hosts)
            rows.push_back({std::int64_t(rows.size() + 1), host, QStringLiteral("main_frame")});
        engine->logReply(rows);
        settle();
    }
    QStringList pauseTitles() const
    {
        QStringList titles;
        // The temporary byte array lives until the end of the whole expression, so the name stays
        // valid while get() searches.
        for (int i = 0; i < 3; ++i)
            titles << get<PillButton>(QStringLiteral("pauseButton.%1").arg(i).toLatin1())->text();
        return titles;
    }
};

TEST_F(MenuPanel, IsThreeHundredTwentyEightWide)
{
    EXPECT_EQ(panel->width(), 328);
}

TEST_F(MenuPanel, NoPausesUnlessProtectedOrPaused)
{
    // Starting, then set-up missing, then failed: never any pause control.
    EXPECT_FALSE(get("pauseControls")->isVisible());
    // With a paused site there is something the pause controls could list, and they must stay
    // hidden all the same.
    model->pauseSite("news.example", 3600);
    engineRunning();
    capture->failure = QStringLiteral("refused");
    settle();
    get<BoldSwitch>("protectionSwitch")->click();
    settle();
    EXPECT_EQ(model->status(), HalvonModelStatus::needsSetup());
    EXPECT_FALSE(get("pauseControls")->isVisible());
    EXPECT_TRUE(get("finishSetup")->isVisible());
    EXPECT_EQ(get<PillButton>("finishSetup")->textColor(), Palette::orange());
    EXPECT_EQ(opened, 1) << "switching on while setup is missing opens the main window";
    // The capture failure is still set, so this also shows that a failed engine takes precedence
    // over missing setup.
    engine->phaseValue = HalvonModelStatus::EnginePhase::failed;
    notifyEngine();
    settle();
    EXPECT_FALSE(get("pauseControls")->isVisible());
    EXPECT_FALSE(get("finishSetup")->isVisible());
}

TEST_F(MenuPanel, ProtectedOffersPausesAndPausedSites)
{
    protect();
    EXPECT_TRUE(get("pauseControls")->isVisible());
    EXPECT_EQ(pauseTitles(), QStringList({"5 min", "1 hour", "Until tomorrow"}));
    EXPECT_FALSE(get("siteList")->isVisible()) << "no recent site and no site pause";
    EXPECT_EQ(get<QLabel>("statusDetail")->text(), "This computer is being filtered.");

    model->pauseSite("news.example", 3600);
    settle();
    EXPECT_TRUE(get("siteList")->isVisible());
    QWidget* row = get("paused.0");
    EXPECT_EQ(row->findChild<ShrinkLabel*>("host")->text(), "news.example");
    // Virtual time stands still between the pause and this line, so the end is exactly 3600
    // seconds from now. The zone is the one the model was given.
    EXPECT_EQ(row->findChild<QLabel*>("until")->text(), "until " + shortTime(time.now() + 3600s, QTimeZone("UTC")));
    auto* resume = row->findChild<PillButton*>("resumeSite");
    EXPECT_EQ(resume->toolTip(), "Filter news.example again");
    resume->click();
    settle();
    EXPECT_TRUE(model->activePausedSites().empty());
    EXPECT_FALSE(get("siteList")->isVisible());
}

TEST_F(MenuPanel, OffersRecentSitesAndLetsThemThrough)
{
    protect();
    model->pauseSite("b.example", 3600);
    model->editSettings([](AppSettings& s) { s.allowlist = {"e.example"}; });
    // Newest first the sites are a, b, c, d, e. b is already paused and e is on the allowlist,
    // which leaves a, c and d, and only two are offered.
    visit({"e.example", "d.example", "c.example", "b.example", "a.example"}); // a is the newest
    ASSERT_EQ(model->recentSites().size(), 5);
    EXPECT_EQ(panel->offeredSites(), QStringList({"a.example", "c.example"}));
    auto host = [this](const char* row) { return get(row)->findChild<ShrinkLabel*>("host")->text(); };
    EXPECT_EQ(get<QLabel>("sitesHeading")->text(), "Site not working?");
    EXPECT_EQ(host("offered.0"), "a.example");
    EXPECT_EQ(host("offered.1"), "c.example");
    EXPECT_EQ(host("paused.0"), "b.example");
    EXPECT_EQ(get("offered.0")->findChild<PillButton*>("letThrough")->text(), "Let through 1 h");

    get("offered.0")->findChild<PillButton*>("letThrough")->click();
    settle();
    // a has moved to the paused sites next to b, which makes room for d.
    EXPECT_EQ(panel->offeredSites(), QStringList({"c.example", "d.example"}));
    EXPECT_EQ(model->activePausedSites().size(), 2u);
}

TEST_F(MenuPanel, PauseCountsDownWhileShownAndExtendsFromItsEnd)
{
    protect();
    get<PillButton>("pauseButton.0")->click(); // 5 min
    settle();
    EXPECT_EQ(model->status().kind, HalvonModelStatus::Kind::paused);
    // The same three buttons change their meaning with the status: the first starts a pause of 5
    // minutes while protected and ends the pause while paused.
    EXPECT_EQ(pauseTitles(), QStringList({"Resume now", "+5 min", "+1 hour"}));
    EXPECT_EQ(title(), QString::fromUtf8("Paused \u00B7 5:00 left"));
    EXPECT_EQ(get<ShrinkLabel>("statusTitle")->palette().color(QPalette::WindowText), Palette::cocoa());
    EXPECT_TRUE(get<BoldSwitch>("protectionSwitch")->isChecked()) << "a pause leaves the switch on";

    // The one-second timeline runs only while the panel is shown.
    EXPECT_TRUE(panel->timeline()->isActive());
    EXPECT_EQ(panel->timeline()->interval(), 1000);
    time.advance(61s);
    // Advancing virtual time does not fire the real timer, so the tick is made by hand: 300 - 61 =
    // 239 seconds, shown as 3:59.
    panel->tick();
    EXPECT_EQ(title(), QString::fromUtf8("Paused \u00B7 3:59 left"));
    panel->hide();
    EXPECT_FALSE(panel->timeline()->isActive());
    panel->show();
    EXPECT_TRUE(panel->timeline()->isActive());

    // Read before the click. 61 seconds of the pause are gone, so extending from now instead of
    // from the end would give an earlier time and fail.
    const auto end = *model->activePause();
    get<PillButton>("pauseButton.1")->click(); // +5 min from the current end
    EXPECT_EQ(*model->activePause(), end + 300s);

    get<PillButton>("pauseButton.0")->click(); // Resume now
    // The model changes during the click, but the title only with the queued refresh.
    settle();
    EXPECT_EQ(model->activePause(), std::nullopt);
    EXPECT_TRUE(model->settings().protectionEnabled);
    EXPECT_EQ(title(), "Protected");
    EXPECT_EQ(get<ShrinkLabel>("statusTitle")->palette().color(QPalette::WindowText), QColor(Qt::white));
}

TEST_F(MenuPanel, StatisticsLevelsActionsAndFooter)
{
    EXPECT_EQ(get<QLabel>("blockedCount")->text(), "0");
    EXPECT_EQ(get<QLabel>("requestsChecked")->text(), "of 0 checked");
    EXPECT_EQ(get<MiniTile>("mini.threats")->valueText(), "0");
    EXPECT_EQ(get<PillButton>("pickerButton")->text(), "Hide element");
    EXPECT_EQ(get<PillButton>("updateButton")->text(), "Update filters");
    EXPECT_FALSE(get("pickerButton")->isEnabled());
    EXPECT_FALSE(get("updateButton")->isEnabled());

    EngineState state;
    // Ads are 1000 + 100 = 1100, shown as 1.1K, and threats are 40 + 2 = 42. The figure without a
    // value adds nothing.
    state.stats = {5000, 1500, 1000, 300, 40, 2, 100, std::nullopt, 0};
    state.updating = true;
    state.pickerArmed = true;
    engineRunning(state);
    settle();
    EXPECT_EQ(get<QLabel>("blockedCount")->text(), "1.5K");
    EXPECT_EQ(get<QLabel>("requestsChecked")->text(), "of 5K checked");
    EXPECT_EQ(get<MiniTile>("mini.ads")->valueText(), "1.1K");
    EXPECT_EQ(get<MiniTile>("mini.trackers")->valueText(), "300");
    EXPECT_EQ(get<MiniTile>("mini.threats")->valueText(), "42");
    EXPECT_EQ(get<PillButton>("updateButton")->text(), QString::fromUtf8("Updating\u2026"));
    EXPECT_FALSE(get("updateButton")->isEnabled());
    EXPECT_EQ(get<PillButton>("pickerButton")->text(), QString::fromUtf8("Go to browser\u2026"));
    // The picker is already armed, so the button cancels it instead of arming it again.
    get<PillButton>("pickerButton")->click();
    ASSERT_FALSE(engine->calls.empty());
    EXPECT_EQ(engine->calls.back()->path, "/picker/cancel");

    // Levels: custom highlights nothing and says so; a button applies its preset.
    model->editSettings([](AppSettings& s) { s.level = ProtectionLevel::custom; });
    settle();
    EXPECT_TRUE(get("customNote")->isVisible());
    // When none is highlighted, all four buttons share the ordinary text colour.
    for (const char* name : {"levelButton.standard", "levelButton.enhanced", "levelButton.strict", "levelButton.lockdown"})
        EXPECT_EQ(get<PillButton>(name)->textColor(), primaryColor()) << name;
    get<PillButton>("levelButton.strict")->click();
    settle();
    EXPECT_EQ(model->settings().level, ProtectionLevel::strict);
    EXPECT_FALSE(get("customNote")->isVisible());
    EXPECT_EQ(get<PillButton>("levelButton.strict")->fill(), Palette::indigo());

    get<PillButton>("openOvelix")->click();
    get<QPushButton>("quitButton")->click();
    // Exactly one, so neither the picker nor the level button has opened the main window on the
    // way.
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(get("updateBanner")->isVisible()) << "updates are not configured";
}

} // namespace

namespace {

// At the panel's fixed width, the one-line texts that the panel shrinks
// (title, pause, level and action buttons) are drawn smaller, down to 80 %,
// before any of them is cut, in the C locale, in en_US and in German, whose
// times read differently. The buttons' texts fit whole.
TEST_F(MenuPanel, OneLineTextsShrinkBeforeTheyAreCut)
{
    // The pause buttons are offered only while protected or paused.
    protect();
    for (const char* name : {"C", "en_US", "de_DE"}) {
        SCOPED_TRACE(name);
        // Set before the panel is made, so that its texts are built in this locale from the start.
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
        panel = std::make_unique<HalvonMenuPanel>(*model, HalvonMenuPanel::Actions{[] {}, [] {}, [] {}});
        panel->show();
        settle();
        ASSERT_EQ(panel->width(), 328);
        // A button's text is whole if what it draws equals what it was given, since a cut text
        // would differ.
        auto fitsWhole = [](const PillButton* button) {
            EXPECT_EQ(button->drawnText(), button->text()) << button->objectName().toStdString();
            EXPECT_GE(button->drawnScale(), 0.8) << button->objectName().toStdString();
        };
        for (const char* level : {"levelButton.standard", "levelButton.enhanced", "levelButton.strict",
                                  "levelButton.lockdown"})
            fitsWhole(get<PillButton>(level));
        fitsWhole(get<PillButton>("pickerButton"));
        fitsWhole(get<PillButton>("updateButton"));
        PillButton* tomorrow = get<PillButton>("pauseButton.2");
        ASSERT_EQ(tomorrow->text(), QStringLiteral("Until tomorrow"));
        fitsWhole(tomorrow);
        EXPECT_LT(tomorrow->drawnScale(), 1.0) << "it fits only because it shrinks";

        // Every status title fits whole, shrunk at most to 80 %, in the
        // rounded face scripts/setup installs.
        auto* title = get<ShrinkLabel>("statusTitle");
        // Widths depend on the face, so with a substitute font the checks below would say nothing.
        // QFontInfo names the font really in use, not the one asked for.
        ASSERT_EQ(QFontInfo(title->font()).family(), QStringLiteral("Dosis"));
        auto fitsWholeTitle = [&] {
            EXPECT_EQ(title->drawnText().toStdString(), title->text().toStdString());
            EXPECT_GE(title->drawnScale(), 0.8) << title->text().toStdString();
        };
        // Both lambdas are wrapped in std::function because a braced list needs a single element
        // type. One pause lasts 300 seconds and the other runs until morning.
        for (const auto pause : {std::function<void()>([&] { model->pause(300); }),
                                 std::function<void()>([&] { model->pauseUntilMorning(); })}) {
            pause();
            time.advance(1s);
            settle();
            ASSERT_TRUE(title->text().startsWith(QStringLiteral("Paused"))) << title->text().toStdString();
            fitsWholeTitle();
            for (int i = 0; i < 3; ++i)
                fitsWhole(get<PillButton>(QStringLiteral("pauseButton.%1").arg(i).toLatin1()));
            // Back to protected, so that the second pause starts from the same state as the first.
            get<PillButton>("pauseButton.0")->click(); // Resume now
            settle();
        }
        const TimePoint now = time.now();
        // These titles go straight into the panel's own label, which has the real font and width,
        // without bringing the model into each state. 3599 seconds is one short of an hour.
        for (const HalvonModelStatus& status :
             {HalvonModelStatus::failed("x"), HalvonModelStatus::paused(now + std::chrono::seconds(3599)),
              HalvonModelStatus::paused(now + std::chrono::hours(20)), HalvonModelStatus::protectedStatus(),
              HalvonModelStatus::needsSetup(), HalvonModelStatus::starting(), HalvonModelStatus::off()}) {
            // There is no settle() in this loop, because a refresh could put the model's own title
            // back.
            title->setText(StatusPresentation::title(status, now, model->timeZone()));
            fitsWholeTitle();
        }
        // A pause can end at any time of day.
        for (int minute = 0; minute < 24 * 60; ++minute) {
            // The seconds repeat the minute, so a short format that shows them gets changing
            // digits too: minute 754 becomes 12:34:34.
            const QTime end(minute / 60, minute % 60, minute % 60);
            title->setText(QStringLiteral("Paused until ") + QLocale().toString(end, QLocale::ShortFormat));
            // Stops at the first time that is cut, so that a locale reports one time and not up to
            // 1440.
            if (title->drawnText() != title->text()) {
                fitsWholeTitle();
                break;
            }
        }
    }
    // The default locale belongs to the whole process, so the English one from SetUp() is put
    // back.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

} // namespace
