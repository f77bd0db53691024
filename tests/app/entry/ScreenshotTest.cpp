/*
 * Renders the root view, the setup sheet and the menu panel to PNG files while the model is walked
 * through five statuses, once for each locale. The pictures are not compared with anything; the
 * test fails when a status is not reached, a grab is empty, a file cannot be saved or too few
 * files exist. Each status is asserted before shoot() uses its name, so file names match what is
 * drawn. The order matters, since each step starts from the model as the step before left it.
 */
#include "app/entry/HalvonRootView.h"
#include "app/ui/dashboard/HalvonMenuPanel.h"
#include "app/ui/dashboard/HalvonSetupSheet.h"
#include "tests/app/ui/UiFixture.h"

#include <QDir>
#include <QPixmap>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

// Writes what a person should look at: the Home tab, the Protection tab,
// the setup sheet and the tray panel in five statuses, and the Apps and
// Filtering Log pages in a small window, to build/screenshots/ in the C
// locale and to build/screenshots/de_DE/ in German.
struct Screenshots : test::UiFixture, ::testing::WithParamInterface<const char*> {
    // Starts at the common folder for each test instance; SetUp() then appends the locale's name
    // for locales other than C.
    QDir folder{QStringLiteral(OVELIX_BINARY_DIR "/screenshots")};

    void SetUp() override
    {
        UiFixture::SetUp();
        const QString locale = QString::fromLatin1(GetParam());
        // The default applies to QLocale objects made from now on, so it is set before a test
        // builds its views.
        QLocale::setDefault(QLocale(locale));
        if (locale != u"C")
            folder.setPath(folder.filePath(locale));
        // Creates the folder itself with its missing parents, and succeeds if it is already there.
        folder.mkpath(QStringLiteral("."));
    }
    // The default locale belongs to the whole process, so it is put back for the tests that
    // follow.
    void TearDown() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void figures()
    {
        EngineState state;
        // These values are filled in by position, so reordering the fields of the state types
        // would shift the figures with no error when the types still fit.
        state.stats = {48213, 6120, 3011, 2204, 310, 12, 480, 3, 1530};
        state.filters.networkFilters = 98512;
        state.filters.cosmeticFilters = 41230;
        state.apps = {{"Firefox", "/usr/lib/firefox/firefox", 30210, 4102},
                      {"Chromium", "/usr/lib/chromium/chromium", 15002, 1804},
                      {"Spotify", "/usr/share/spotify/spotify", 2010, 190},
                      {"curl", "/usr/bin/curl", 12, 0}};
        engineRunning(state);
    }

    // Shows the widget and lets events run before grabbing it, so that pending changes are in the
    // picture. A failed assertion returns from here only, and the caller goes on to its next
    // picture.
    void save(QWidget& widget, const QString& name)
    {
        widget.show();
        settle();
        const QPixmap shot = widget.grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(folder.filePath(name + QStringLiteral(".png")))) << name.toStdString();
    }

    // Writes four files for one status: home, protection, setup and panel. The views are built
    // anew on each call and destroyed at its end, so nothing carries over except the model.
    void shoot(const QString& status)
    {
        settle();
        HalvonRootView root(*model);
        root.resize(1020, 700);
        save(root, QStringLiteral("home-") + status);
        root.setTab(HalvonTab::protection);
        save(root, QStringLiteral("protection-") + status);
        root.hide();
        HalvonSetupSheet sheet(*model);
        save(sheet, QStringLiteral("setup-") + status);
        HalvonMenuPanel panel(*model, {});
        panel.adjustSize();
        save(panel, QStringLiteral("panel-") + status);
    }
};

TEST_P(Screenshots, EveryViewInFiveStatuses)
{
    figures();
    // HTTPS filtering stays off for the protected, paused and off statuses, and is turned on only
    // for needs-setup.
    model->editHalvon([](HalvonSettings& h) { h.httpsFiltering = false; });
    model->setProtectionEnabled(true);
    model->setShowingSetup(false);
    model->pauseSite("video.example.com", 3600);
    ASSERT_EQ(model->status(), HalvonModelStatus::protectedStatus());
    shoot(QStringLiteral("protected"));
    {
        HalvonRootView root(*model);
        root.resize(1020, 700);
        root.setSection(HalvonSection::settings);
        save(root, QStringLiteral("settings-protected"));
    }
    {
        // The smallest window a user is likely to make.
        HalvonRootView root(*model);
        root.resize(760, 520);
        root.setSection(HalvonSection::apps);
        // The page is opened and settled before its report is delivered; save() settles once more
        // before the grab.
        root.show();
        settle();
        AppsReport report;
        report.days = {QStringLiteral("2026-12-29"), QStringLiteral("2027-01-04")};
        report.totals = {48213, 6120, 4, 310};
        report.apps = {{QStringLiteral("Firefox"), QStringLiteral("/usr/lib/firefox/firefox"), 30210, 4102,
                        {{QStringLiteral("ads.tracker-network.example"), 1200, QStringLiteral("ads")},
                         {QStringLiteral("metrics.example"), 640, QStringLiteral("privacy")}}, 120},
                       {QStringLiteral("Chromium"), QStringLiteral("/usr/lib/chromium/chromium"), 15002, 1804, {}, 80},
                       {QStringLiteral("curl"), QStringLiteral("/usr/bin/curl"), 12, 0, {}, 0}};
        engine->answerReport(report);
        save(root, QStringLiteral("small-apps"));
        root.setSection(HalvonSection::log);
        settle();
        QList<LogEntry> entries;
        for (int i = 1; i <= 40; ++i) {
            LogEntry e;
            e.seq = i;
            e.time = 1767225600000.0 + i * 1370;
            // The test for 3 comes first, so entry 21 is blocked although 7 divides it too. The 40
            // entries give 13 blocked, 4 errors and 23 allowed.
            e.action = i % 3 == 0 ? QStringLiteral("blocked") : i % 7 == 0 ? QStringLiteral("error") : QStringLiteral("allowed");
            // Entry 6, for example, gets cdn2 and app-6.js, comes from Chromium, is blocked and
            // carries a rule for cdn2.
            e.url = QStringLiteral("https://cdn%1.shop.example/assets/app-%2.js").arg(i % 4).arg(i);
            e.app = i % 2 ? QStringLiteral("Firefox") : QStringLiteral("Chromium");
            if (i % 3 == 0)
                e.rule = QStringLiteral("||cdn%1.shop.example^$third-party").arg(i % 4);
            entries.append(e);
        }
        engine->answerEntries(entries);
        save(root, QStringLiteral("small-log"));
    }

    model->pause(1500);
    ASSERT_EQ(model->status().kind, HalvonModelStatus::Kind::paused);
    shoot(QStringLiteral("paused"));
    model->pauseUntilMorning(); // the panel's longest title
    {
        HalvonMenuPanel panel(*model, {});
        panel.adjustSize();
        save(panel, QStringLiteral("panel-paused-until-morning"));
    }

    model->setProtectionEnabled(false);
    ASSERT_EQ(model->status(), HalvonModelStatus::off());
    shoot(QStringLiteral("off"));

    // Set before protection is switched on again, so that this attempt meets the failure and ends
    // in needs-setup, not in protected.
    capture->failure = QStringLiteral("The administrator password was refused.");
    model->editHalvon([](HalvonSettings& h) { h.httpsFiltering = true; });
    model->setProtectionEnabled(true);
    // The root view opens a sheet or an alert box of its own while these are set, so both are
    // cleared to picture the plain window.
    model->setShowingSetup(false);
    model->setAlert(std::nullopt);
    ASSERT_EQ(model->status(), HalvonModelStatus::needsSetup());
    shoot(QStringLiteral("needs-setup"));

    // These are plain fields of the fake, so the model learns of the change through notifyEngine()
    // below.
    engine->phaseValue = HalvonModelStatus::EnginePhase::failed;
    engine->failure = QStringLiteral("The filtering engine stopped 5 times in a row.");
    notifyEngine();
    ASSERT_EQ(model->status().kind, HalvonModelStatus::Kind::failed);
    shoot(QStringLiteral("failed"));

    // A full run writes 24 files: five calls of shoot() with four each, and four single pictures.
    // The listing does not descend into subfolders, so the German pictures do not count for the C
    // locale.
    EXPECT_EQ(folder.entryList({QStringLiteral("*.png")}).size() >= 20, true);
}

// Test names must be unique, and every locale but C is named German here, so a third one needs a
// name of its own. The conversion to std::string makes the comparison look at the text and not at
// the pointers.
INSTANTIATE_TEST_SUITE_P(Locales, Screenshots, ::testing::Values("C", "de_DE"),
                         [](const auto& info) { return std::string(info.param) == "C" ? "C" : "German"; });

} // namespace
