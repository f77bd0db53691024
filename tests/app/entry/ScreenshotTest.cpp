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
// the setup sheet and the tray panel in five statuses, to build/screenshots/.
struct Screenshots : test::UiFixture {
    QDir folder{QStringLiteral(OVELIX_BINARY_DIR "/screenshots")};

    void SetUp() override
    {
        UiFixture::SetUp();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        folder.mkpath(QStringLiteral("."));
    }

    void figures()
    {
        EngineState state;
        state.stats = {48213, 6120, 3011, 2204, 310, 12, 480, 3, 1530};
        state.filters.networkFilters = 98512;
        state.filters.cosmeticFilters = 41230;
        state.apps = {{"Firefox", "/usr/lib/firefox/firefox", 30210, 4102},
                      {"Chromium", "/usr/lib/chromium/chromium", 15002, 1804},
                      {"Spotify", "/usr/share/spotify/spotify", 2010, 190},
                      {"curl", "/usr/bin/curl", 12, 0}};
        engineRunning(state);
    }

    void save(QWidget& widget, const QString& name)
    {
        widget.show();
        settle();
        const QPixmap shot = widget.grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(folder.filePath(name + QStringLiteral(".png")))) << name.toStdString();
    }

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

TEST_F(Screenshots, EveryViewInFiveStatuses)
{
    figures();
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

    model->pause(1500);
    ASSERT_EQ(model->status().kind, HalvonModelStatus::Kind::paused);
    shoot(QStringLiteral("paused"));

    model->setProtectionEnabled(false);
    ASSERT_EQ(model->status(), HalvonModelStatus::off());
    shoot(QStringLiteral("off"));

    capture->failure = QStringLiteral("The administrator password was refused.");
    model->editHalvon([](HalvonSettings& h) { h.httpsFiltering = true; });
    model->setProtectionEnabled(true);
    model->setShowingSetup(false);
    model->setAlert(std::nullopt);
    ASSERT_EQ(model->status(), HalvonModelStatus::needsSetup());
    shoot(QStringLiteral("needs-setup"));

    engine->phaseValue = HalvonModelStatus::EnginePhase::failed;
    engine->failure = QStringLiteral("The filtering engine stopped 5 times in a row.");
    notifyEngine();
    ASSERT_EQ(model->status().kind, HalvonModelStatus::Kind::failed);
    shoot(QStringLiteral("failed"));

    EXPECT_EQ(folder.entryList({QStringLiteral("*.png")}).size() >= 20, true);
}

} // namespace
