// Two instances of the application, each with its own data folder and user
// defaults, share one key-value store folder (as a file-sync tool would keep
// it). A change on one must arrive on the other through the file watcher.

#include "core/SettingsSync.h"
#include "platform/keyvaluestore/linux/FolderKeyValueStore.h"
#include "platform/userdefaults/linux/QSettingsUserDefaults.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"
#include "tests/support/QtTestApp.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace std::chrono_literals;
using ovelix::AppSettings;
using ovelix::FolderKeyValueStore;
using ovelix::ProtectionLevel;
using ovelix::QSettingsUserDefaults;
using ovelix::SettingsSync;
using ovelix::SyncedSettings;
using ovelix::test::TempDir;
using ovelix::test::VirtualTime;

namespace {

// What the application model does with its synchroniser: keep one copy of
// the settings, apply what arrives, push every real change.
struct Instance {
    Instance(const std::filesystem::path& dataFolder, const std::filesystem::path& storeFolder, VirtualTime& time)
        : defaults((dataFolder / "defaults.conf").string())
    {
        defaults.setString(FolderKeyValueStore::kFolderSetting, storeFolder.string());
        store = std::make_unique<FolderKeyValueStore>(FolderKeyValueStore::folderFromDefaults(defaults));
        sync = std::make_unique<SettingsSync>(*store, defaults, time);
        sync->onRemoteChange = [this](const SyncedSettings& payload) {
            ++received;
            change(payload.apply(settings, {"en-US"}));
            return true;
        };
        sync->startObserving();
    }

    void change(const AppSettings& next)
    {
        if (next == settings)
            return;
        settings = next;
        sync->push(settings);
    }

    QSettingsUserDefaults defaults;
    std::unique_ptr<FolderKeyValueStore> store;
    std::unique_ptr<SettingsSync> sync;
    AppSettings settings = AppSettings::defaults();
    int received = 0;
};

} // namespace

TEST(TwoMachineSync, ChangesTravelBothWaysThroughTheSharedFolder)
{
    ovelix::test::qtApp();
    TempDir root;
    VirtualTime time; // drives the upload delay; the dates are real ones
    Instance a(root / "a", root / "shared", time);
    Instance b(root / "b", root / "shared", time);
    ASSERT_NE(a.sync->deviceID(), b.sync->deviceID());

    AppSettings startA = a.settings;
    startA.allowlist = {"a.example"};
    a.settings = a.sync->setEnabled(true, startA, {"en-US"});

    AppSettings startB = b.settings;
    startB.userRules = "||b.example^";
    b.settings = b.sync->setEnabled(true, startB, {"en-US"});
    EXPECT_EQ(b.settings.allowlist, (std::vector<std::string>{"a.example"}));

    // B's merged entry reaches A through A's watcher.
    ASSERT_TRUE(ovelix::test::waitFor([&] { return a.received == 1; }));
    EXPECT_EQ(a.settings.userRules, "||b.example^");
    EXPECT_EQ(a.settings.allowlist, (std::vector<std::string>{"a.example"}));

    // A change on A is uploaded after the quiet time and applied on B.
    AppSettings next = a.settings;
    next.applyLevel(ProtectionLevel::strict, {"en-US"});
    next.allowlist.push_back("c.example/path");
    a.change(next);
    time.advance(SettingsSync::kUploadDelay);
    ASSERT_TRUE(ovelix::test::waitFor([&] { return b.received == 1; }));
    EXPECT_EQ(b.settings.level, ProtectionLevel::strict);
    EXPECT_EQ(b.settings.enabledLists, a.settings.enabledLists);
    EXPECT_EQ(b.settings.allowlist, a.settings.allowlist);

    // Applying it changed B's settings, but B's push finds the entry already
    // holding them: nothing goes back to A.
    time.advance(5s);
    QTest::qWait(300);
    EXPECT_EQ(a.received, 1);
    EXPECT_EQ(b.sync->appliedDate(), a.sync->appliedDate());
}

TEST(TwoMachineSync, ARestartedInstanceDoesNotTakeInTheSameEntryAgain)
{
    ovelix::test::qtApp();
    TempDir root;
    VirtualTime time;
    auto a = std::make_unique<Instance>(root / "a", root / "shared", time);
    auto b = std::make_unique<Instance>(root / "b", root / "shared", time);
    a->settings = a->sync->setEnabled(true, a->settings, {});
    b->settings = b->sync->setEnabled(true, b->settings, {});
    ASSERT_TRUE(ovelix::test::waitFor([&] { return a->received == 1; }));

    AppSettings next = a->settings;
    next.userRules = "example.org##.ad";
    a->change(next);
    time.advance(SettingsSync::kUploadDelay);
    ASSERT_TRUE(ovelix::test::waitFor([&] { return b->received == 1; }));

    // The applied date comes back from the defaults file exactly, fractions of
    // a millisecond included, so the entry is recognised as taken in.
    const auto applied = b->sync->appliedDate();
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, b->sync->readRemote()->modified);
    b.reset();
    Instance again(root / "b", root / "shared", time);
    EXPECT_EQ(again.sync->appliedDate(), applied);
    EXPECT_EQ(again.received, 0);
}
