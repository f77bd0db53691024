/*
 * Checks how the application offers updates and acts on them. The fixture puts a fake updater and
 * bundle values into the model's parts, then builds the app over that model and shows its panel.
 * Tests trigger the update action or report versions through the updater's delegate, settle the
 * UI, and then read the banner or the fake's counters.
 */
#include "app/entry/OvelixHalvonApp.h"

#include "app/ui/common/PillButton.h"
#include "app/ui/dashboard/HalvonMenuPanel.h"
#include "platform/updater/fake/FakeUpdaterFramework.h"
#include "tests/app/ui/UiFixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMainWindow>

using namespace ovelix;

namespace {

// The application with an update feed and signing key in its bundle
// information, over an updater the test drives.
struct Updates : test::UiFixture {
    FakeUpdaterFramework* updater = nullptr;
    std::unique_ptr<OvelixHalvonApp> app;

    void prepare(HalvonModel::Parts& parts) override
    {
        parts.updateInfo = [](std::string_view key) -> std::optional<nlohmann::json> {
            if (key == "SUFeedURL")
                return "https://updates.example.com/appcast.json";
            if (key == "SUPublicEDKey")
                return "pfIShU4dEXqPd5ObYNfDBiQWcXozk7estwzTnF9BamQ=";
            if (key == "CFBundleShortVersionString")
                return "1.2";
            return std::nullopt;
        };
        auto framework = std::make_unique<FakeUpdaterFramework>();
        // Taken before the move, because ownership then passes to the parts; the tests need the
        // pointer to reach the fake's counters and delegate.
        updater = framework.get();
        parts.updater = std::move(framework);
    }
    void SetUp() override
    {
        UiFixture::SetUp();
        // The base SetUp has to run first, since its model is moved into the app here.
        app = std::make_unique<OvelixHalvonApp>(std::move(model), OvelixHalvonApp::Options{false, false});
        app->showPanel();
        settle();
    }
    QWidget* banner() const { return app->panel()->findChild<QWidget*>("updateBanner"); }
    QString bannerText() const { return banner()->findChild<QLabel*>("bannerText")->text(); }
    QString pill() const { return banner()->findChild<PillButton*>("bannerPill")->text(); }
};

TEST_F(Updates, CheckForUpdatesIsOfferedOnceConfigured)
{
    ASSERT_TRUE(app->model().updates().isConfigured());
    EXPECT_TRUE(app->checkForUpdatesAction()->isVisible());
    // Hidden first, so the visibility check below passes only if the action shows the window
    // again.
    app->mainWindow()->hide();
    app->checkForUpdatesAction()->trigger();
    settle();
    EXPECT_EQ(updater->settings().checkRequests, 1);
    EXPECT_TRUE(app->mainWindow()->isVisible()) << "the application comes forward first";
}

TEST_F(Updates, BannerOffersAnAvailableThenAReadyVersion)
{
    EXPECT_FALSE(banner()->isVisible());
    ASSERT_NE(updater->updaterDelegate(), nullptr);
    updater->updaterDelegate()->didFindValidUpdate({QStringLiteral("2.1")});
    settle();
    ASSERT_TRUE(banner()->isVisible());
    EXPECT_EQ(bannerText(), "Ovelix 2.1 is available");
    EXPECT_EQ(pill(), "Update");
    // banner() returns a plain QWidget, so clicking needs the cast. While a version is only
    // available, the click asks the updater for a check.
    static_cast<QAbstractButton*>(banner())->click();
    EXPECT_EQ(updater->settings().checkRequests, 1);

    int installs = 0;
    // The callback comes with the waiting version; the Restart click must run it, which raises
    // installs from 0 to 1.
    updater->updaterDelegate()->willInstallUpdateOnQuit({QStringLiteral("2.0")}, [&] { ++installs; });
    settle();
    EXPECT_EQ(bannerText(), "Ovelix 2.0 is ready");
    EXPECT_EQ(pill(), "Restart");
    static_cast<QAbstractButton*>(banner())->click();
    EXPECT_EQ(installs, 1) << "the waiting update is installed now";
}

} // namespace
