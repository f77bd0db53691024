#include "app/shell/UpdateController.h"

#include "platform/bundle/Bundle.h"
#include "platform/updater/fake/FakeUpdaterFramework.h"
#include "platform/updater/linux/FeedUpdaterFramework.h"
#include "platform/userdefaults/fake/FakeUserDefaults.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"
#include "tests/support/QtTestApp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <map>
#include <thread>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

using Info = std::map<std::string, nlohmann::json, std::less<>>;

UpdateController::InfoLookup lookup(Info info)
{
    return [info = std::move(info)](std::string_view key) -> std::optional<nlohmann::json> {
        const auto it = info.find(key);
        if (it == info.end())
            return std::nullopt;
        return it->second;
    };
}

const Info kConfigured{{"SUFeedURL", "https://updates.example.com/appcast.json"},
                       {"SUPublicEDKey", "pfIShU4dEXqPd5ObYNfDBiQWcXozk7estwzTnF9BamQ="},
                       {"CFBundleShortVersionString", "1.2"},
                       {"CFBundleVersion", "34"}};

class UpdateControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ovelix::test::qtApp();
    }

    static void runMainThreadTasks() { QCoreApplication::sendPostedEvents(); }

    std::unique_ptr<UpdateController> make(Info info = kConfigured)
    {
        return std::make_unique<UpdateController>(lookup(std::move(info)), framework, time);
    }

    UpdaterDelegateInterface& delegate() { return *framework.updaterDelegate(); }

    FakeUpdaterFramework framework;
    test::VirtualTime time;
};

TEST_F(UpdateControllerTest, ConfiguredOnlyWithANonEmptyFeedAndKey)
{
    struct Case {
        const char* name;
        std::optional<nlohmann::json> feed;
        std::optional<nlohmann::json> key;
        bool configured;
    };
    const Case cases[] = {
        {"both", "https://u.example/feed", "KEY", true},
        {"padded with spaces and tabs", " \thttps://u.example/feed\t ", "\tKEY ", true},
        {"feed of spaces only", "   ", "KEY", false},
        {"key of tabs only", "https://u.example/feed", "\t\t", false},
        {"line breaks are not trimmed", "\n", "KEY", true},
        {"feed missing", std::nullopt, "KEY", false},
        {"key missing", "https://u.example/feed", std::nullopt, false},
        {"feed not a text", 42, "KEY", false},
        {"key not a text", "https://u.example/feed", nlohmann::json::array({"KEY"}), false},
    };
    for (const Case& c : cases) {
        Info info;
        if (c.feed)
            info["SUFeedURL"] = *c.feed;
        if (c.key)
            info["SUPublicEDKey"] = *c.key;
        FakeUpdaterFramework fresh;
        UpdateController updates(lookup(info), fresh, time);
        EXPECT_EQ(updates.isConfigured(), c.configured) << c.name;
        EXPECT_EQ(updates.controller() != nullptr, c.configured) << c.name;
        EXPECT_EQ(fresh.controllersCreated(), c.configured ? 1 : 0) << c.name;
    }
}

TEST_F(UpdateControllerTest, VersionTextMarksMissingPartsWithAQuestionMark)
{
    struct Case {
        std::optional<nlohmann::json> shortVersion;
        std::optional<nlohmann::json> build;
        const char* expected;
    };
    const Case cases[] = {
        {"1.2", "34", "1.2 (34)"},
        {std::nullopt, "34", "? (34)"},
        {"1.2", std::nullopt, "1.2 (?)"},
        {12, true, "? (?)"},
        {std::nullopt, std::nullopt, "? (?)"},
    };
    for (const Case& c : cases) {
        Info info;
        if (c.shortVersion)
            info["CFBundleShortVersionString"] = *c.shortVersion;
        if (c.build)
            info["CFBundleVersion"] = *c.build;
        EXPECT_EQ(make(info)->currentVersion().toStdString(), c.expected);
    }
}

TEST_F(UpdateControllerTest, InertWithoutConfiguration)
{
    framework.settings().automaticallyChecks = true;
    auto updates = make({{"CFBundleShortVersionString", "1.2"}});
    EXPECT_FALSE(updates->checksAutomatically()) << "the updater's settings are not read";
    QSignalSpy activations(updates.get(), &UpdateController::activationRequested);
    updates->setChecksAutomatically(true);
    updates->installOrCheck();
    EXPECT_EQ(activations.count(), 1);
    EXPECT_EQ(framework.settings().checkRequests, 0);
    EXPECT_EQ(framework.settings().checksWrites, 0);
}

TEST_F(UpdateControllerTest, StartTakesTheUpdatersSettingsAndWritesThemBack)
{
    const auto lastCheck = time.now() - 24h;
    framework.settings().automaticallyChecks = true;
    framework.settings().automaticallyDownloads = false;
    framework.settings().lastCheck = lastCheck;
    auto updates = make();

    EXPECT_TRUE(framework.startedUpdater());
    EXPECT_EQ(framework.updaterDelegate(), framework.userDriverDelegate()) << "one delegate for both roles";
    EXPECT_TRUE(updates->checksAutomatically());
    EXPECT_FALSE(updates->downloadsAutomatically());
    EXPECT_EQ(updates->lastChecked(), lastCheck);
    EXPECT_EQ(framework.settings().checksWritten, std::vector<bool>{true});
    EXPECT_EQ(framework.settings().downloadsWritten, std::vector<bool>{false});
}

TEST_F(UpdateControllerTest, AutomaticSettingsAreWrittenThroughOnEveryStore)
{
    auto updates = make();
    QSignalSpy checksChanged(updates.get(), &UpdateController::checksAutomaticallyChanged);
    QSignalSpy downloadsChanged(updates.get(), &UpdateController::downloadsAutomaticallyChanged);

    updates->setChecksAutomatically(false); // unchanged
    updates->setChecksAutomatically(true);
    updates->setChecksAutomatically(false);
    updates->setChecksAutomatically(true);
    updates->setDownloadsAutomatically(false); // unchanged
    updates->setDownloadsAutomatically(true);

    EXPECT_EQ(framework.settings().checksWritten, (std::vector<bool>{false, false, true, false, true}));
    EXPECT_EQ(framework.settings().downloadsWritten, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(checksChanged.count(), 3);
    EXPECT_EQ(downloadsChanged.count(), 1);
    EXPECT_TRUE(framework.settings().automaticallyChecks);
}

TEST_F(UpdateControllerTest, CallbacksMoveTheirResultsIntoTheController)
{
    auto updates = make();
    QSignalSpy available(updates.get(), &UpdateController::availableVersionChanged);
    QSignalSpy checked(updates.get(), &UpdateController::lastCheckedChanged);

    delegate().didFindValidUpdate({QStringLiteral("2.0")});
    EXPECT_EQ(updates->availableVersion(), std::nullopt) << "state changes run as main-thread tasks";
    runMainThreadTasks();
    EXPECT_EQ(updates->availableVersion(), QStringLiteral("2.0"));
    EXPECT_FALSE(updates->lastCheckFoundNothing());
    EXPECT_EQ(updates->lastChecked(), time.now()) << "no date from the updater: now";

    // Nothing found after an offer clears it; the updater's date now counts.
    const auto updaterDate = time.now() + 5s;
    framework.settings().lastCheck = updaterDate;
    delegate().updaterDidNotFindUpdate();
    runMainThreadTasks();
    EXPECT_EQ(updates->availableVersion(), std::nullopt);
    EXPECT_TRUE(updates->lastCheckFoundNothing());
    EXPECT_EQ(updates->lastChecked(), updaterDate);

    // The same date again does not notify.
    const int checkedBefore = checked.count();
    delegate().didFindValidUpdate({QStringLiteral("2.1")});
    runMainThreadTasks();
    EXPECT_FALSE(updates->lastCheckFoundNothing()) << "a found update resets the empty check";
    EXPECT_EQ(checked.count(), checkedBefore);

    // Only skipping clears the offer.
    for (UpdateUserChoice choice : {UpdateUserChoice::install, UpdateUserChoice::dismiss}) {
        delegate().userDidMakeChoice(choice, {QStringLiteral("2.1")}, {true});
        runMainThreadTasks();
        EXPECT_EQ(updates->availableVersion(), QStringLiteral("2.1"));
    }
    delegate().userDidMakeChoice(UpdateUserChoice::skip, {QStringLiteral("2.1")}, {true});
    runMainThreadTasks();
    EXPECT_EQ(updates->availableVersion(), std::nullopt);
    EXPECT_EQ(available.count(), 4);

    EXPECT_TRUE(delegate().supportsGentleScheduledUpdateReminders());
    EXPECT_TRUE(delegate().standardUserDriverShouldHandleShowingScheduledUpdate({QStringLiteral("2.1")}, false));
}

TEST_F(UpdateControllerTest, ScheduledUpdateWindowsBringTheApplicationForward)
{
    auto updates = make();
    QSignalSpy activations(updates.get(), &UpdateController::activationRequested);
    delegate().standardUserDriverWillHandleShowingUpdate(true, {QStringLiteral("2.0")}, {true});
    runMainThreadTasks();
    EXPECT_EQ(activations.count(), 0) << "the user asked: the application is in front already";
    delegate().standardUserDriverWillHandleShowingUpdate(true, {QStringLiteral("2.0")}, {false});
    runMainThreadTasks();
    EXPECT_EQ(activations.count(), 1);
}

TEST_F(UpdateControllerTest, InstallOnQuitHoldsTheInstallNowActionForInstallOrCheck)
{
    auto updates = make();
    QSignalSpy activations(updates.get(), &UpdateController::activationRequested);
    int firstInstalls = 0;
    int installs = 0;

    EXPECT_TRUE(delegate().willInstallUpdateOnQuit({QStringLiteral("2.0")}, [&] { ++firstInstalls; }));
    EXPECT_TRUE(delegate().willInstallUpdateOnQuit({QStringLiteral("2.1")}, [&] { ++installs; }));
    runMainThreadTasks();
    EXPECT_EQ(updates->readyVersion(), QStringLiteral("2.1"));
    EXPECT_EQ(updates->availableVersion(), QStringLiteral("2.1"));
    EXPECT_TRUE(updates->hasInstallNowAction());

    updates->installOrCheck();
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(firstInstalls, 0) << "a later action replaces the earlier one";
    EXPECT_EQ(activations.count(), 0);
    EXPECT_EQ(framework.settings().checkRequests, 0);
    EXPECT_FALSE(updates->hasInstallNowAction());
    EXPECT_EQ(updates->readyVersion(), QStringLiteral("2.1")) << "never cleared here";

    updates->installOrCheck();
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(activations.count(), 1);
    EXPECT_EQ(framework.settings().checkRequests, 1);
}

TEST_F(UpdateControllerTest, CallbacksFromAnotherThreadApplyOnTheMainThread)
{
    auto updates = make();
    QThread* appliedOn = nullptr;
    QObject::connect(updates.get(), &UpdateController::availableVersionChanged,
                     [&] { appliedOn = QThread::currentThread(); });
    bool answer = false;
    std::thread worker([&] {
        delegate().didFindValidUpdate({QStringLiteral("3.0")});
        answer = delegate().willInstallUpdateOnQuit({QStringLiteral("3.0")}, [] {});
    });
    worker.join();
    EXPECT_TRUE(answer) << "answered at once on the calling thread";
    runMainThreadTasks();
    EXPECT_EQ(updates->readyVersion(), QStringLiteral("3.0"));
    EXPECT_EQ(appliedOn, QCoreApplication::instance()->thread());
}

TEST_F(UpdateControllerTest, CallbacksAfterTheControllerIsGoneChangeNothing)
{
    auto updates = make();
    delegate().didFindValidUpdate({QStringLiteral("2.0")}); // arrives while the controller exists
    updates.reset();
    runMainThreadTasks();

    bool installed = false;
    delegate().didFindValidUpdate({QStringLiteral("2.1")});
    delegate().updaterDidNotFindUpdate();
    delegate().userDidMakeChoice(UpdateUserChoice::skip, {QStringLiteral("2.1")}, {false});
    EXPECT_TRUE(delegate().willInstallUpdateOnQuit({QStringLiteral("2.1")}, [&] { installed = true; }));
    delegate().standardUserDriverWillHandleShowingUpdate(true, {QStringLiteral("2.1")}, {false});
    runMainThreadTasks();
    EXPECT_FALSE(installed);
}

TEST_F(UpdateControllerTest, TheBuiltBundleNamesNoFeedSoUpdatesStayInert)
{
    const Bundle bundle{std::filesystem::path(OVELIX_CONTENTS_DIR)};
    ASSERT_TRUE(bundle.shortVersion()) << "the build writes Info.json";
    FakeUserDefaults defaults;
    const auto system = UpdateController::systemFramework(UpdateController::infoOf(bundle), defaults, time, time);
    UpdateController updates(UpdateController::infoOf(bundle), *system, time);
    EXPECT_FALSE(updates.isConfigured());
    EXPECT_EQ(updates.controller(), nullptr);
    EXPECT_EQ(updates.currentVersion(),
              QString::fromStdString(*bundle.shortVersion() + " (" + bundle.buildVersion().value_or("?") + ")"));
}

TEST_F(UpdateControllerTest, TheSystemUpdaterKeepsItsSettingsInUserDefaults)
{
    test::TempDir dir;
    test::TempDir::write(dir / "Info.json", R"({"SUFeedURL": " https://updates.example.com/appcast.json ",
        "SUPublicEDKey": "pfIShU4dEXqPd5ObYNfDBiQWcXozk7estwzTnF9BamQ=", "CFBundleShortVersionString": "1.2"})");
    const Bundle bundle(dir.path());
    FakeUserDefaults defaults;
    defaults.setBool(FeedUpdaterFramework::kAutomaticDownloadsKey, true);
    const auto system = UpdateController::systemFramework(UpdateController::infoOf(bundle), defaults, time, time);
    {
        UpdateController updates(UpdateController::infoOf(bundle), *system, time);
        ASSERT_TRUE(updates.isConfigured());
        EXPECT_EQ(updates.currentVersion(), QStringLiteral("1.2 (?)"));
        EXPECT_FALSE(updates.checksAutomatically());
        EXPECT_TRUE(updates.downloadsAutomatically());
        updates.setDownloadsAutomatically(false);
    }
    EXPECT_EQ(defaults.boolValue(FeedUpdaterFramework::kAutomaticDownloadsKey), false);
    EXPECT_EQ(defaults.boolValue(FeedUpdaterFramework::kAutomaticChecksKey), false) << "written back at start";
}

} // namespace
