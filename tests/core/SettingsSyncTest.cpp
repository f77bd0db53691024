/*
 * Drives SettingsSync over a fake key-value store, fake user defaults and a virtual clock, so that
 * delays and changes from other devices happen exactly when a test asks. Local changes go in
 * through push and reach the store after a quiet time of 1500 ms; remote entries come out through
 * onRemoteChange, whose result says whether the owner saved them. The applied date kept in the
 * defaults links both directions, since an entry counts as new only when it is later than that
 * date and comes from another device. The second fixture also holds back the work meant for
 * another thread, to test the order in which it finishes.
 */
#include "core/SettingsSync.h"

#include "platform/keyvaluestore/fake/FakeKeyValueStore.h"
#include "platform/userdefaults/fake/FakeUserDefaults.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

using namespace std::chrono_literals;
using ovelix::AppSettings;
using ovelix::FakeKeyValueStore;
using ovelix::FakeUserDefaults;
using ovelix::ProtectionLevel;
using ovelix::SettingsSync;
using ovelix::SyncedSettings;
using ovelix::TimePoint;
using ovelix::test::VirtualTime;

namespace {

const std::string kKey = SettingsSync::kSettingsKey;
const std::string kThisDevice = "11111111-1111-4111-8111-111111111111";
const std::string kOtherDevice = "22222222-2222-4222-8222-222222222222";

struct SyncFixture : ::testing::Test {
    FakeKeyValueStore store;
    FakeUserDefaults defaults;
    VirtualTime time;
    std::unique_ptr<SettingsSync> sync;
    // Records each payload handed over, including those the callback then reports as not saved.
    std::vector<SyncedSettings> handed;
    bool savesSucceed = true;

    void SetUp() override
    {
        // Must be there before any entry is written or compared, so that the tests know which
        // device counts as their own.
        defaults.setString(SettingsSync::kDeviceKey, kThisDevice);
        // One virtual clock serves both time arguments, so a single advance moves the date stamps
        // and runs the uploads that fall due.
        sync = std::make_unique<SettingsSync>(store, defaults, time, time);
        sync->onRemoteChange = [this](const SyncedSettings& payload) {
            handed.push_back(payload);
            return savesSucceed;
        };
    }

    // Sets only the stored flag. Going through setEnabled would upload or merge at once and leave
    // an entry the tests did not ask for.
    void enable() { defaults.setBool(SettingsSync::kEnabledKey, true); }

    // Gives nullopt for a missing entry and for one that cannot be decoded, so tests assert on it
    // before reading fields.
    std::optional<SyncedSettings> stored() const
    {
        auto bytes = store.data(kKey);
        return bytes ? SyncedSettings::decode(*bytes) : std::nullopt;
    }

    static AppSettings withRules(const std::string& rules)
    {
        AppSettings settings = AppSettings::defaults();
        settings.userRules = rules;
        return settings;
    }

    SyncedSettings remote(const std::string& rules, TimePoint modified, const std::string& device = kOtherDevice)
    {
        return SyncedSettings::make(withRules(rules), modified, device);
    }
};

} // namespace

TEST_F(SyncFixture, SwitchedOffNeitherPushesNorTakesInChanges)
{
    EXPECT_FALSE(sync->isEnabled());
    // SetUp has already written the device identifier, so the count has to start again from zero
    // here.
    defaults.writeCount = 0;
    sync->push(withRules("a"));
    EXPECT_EQ(store.readCount(), 0u);
    EXPECT_EQ(time.pendingCount(), 0u);
    EXPECT_EQ(defaults.writeCount, 0);

    // An hour ahead and from another device, this entry would be handed over if synchronisation
    // were on; only the switch holds it back. The call bypasses the observers and the list of
    // writes.
    store.setWithoutNotice(kKey, *remote("b", time.now() + 1h).encode());
    sync->checkRemote();
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(store.writes().empty());
}

TEST_F(SyncFixture, CheckRemoteHandsOverOnlyNewerEntriesOfOtherDevices)
{
    enable();
    // The half second has an exact binary form, so the date survives the trip through a double
    // unchanged, and at this size a double still tells single milliseconds apart.
    const TimePoint applied = *ovelix::dateFromReferenceSeconds(800000000.5);
    struct Case {
        const char* name;
        std::optional<std::string> entry;
        bool handedOver;
    } cases[] = {
        {"no entry", std::nullopt, false},
        {"undecodable entry", std::string("{\"level\":\"standard\"}"), false},
        {"own device, newer", *remote("a", applied + 1h, kThisDevice).encode(), false},
        {"other device, same date", *remote("a", applied).encode(), false},
        {"other device, older", *remote("a", applied - 1ms).encode(), false},
        {"other device, a millisecond later", *remote("a", applied + 1ms).encode(), true},
    };
    for (const auto& c : cases) {
        handed.clear();
        store.remove(kKey);
        if (c.entry)
            store.setWithoutNotice(kKey, *c.entry);
        // Set anew for each case, because an entry that is handed over moves the date forward.
        defaults.setDouble(SettingsSync::kAppliedKey, ovelix::referenceSeconds(applied));
        sync->checkRemote();
        EXPECT_EQ(handed.size(), c.handedOver ? 1u : 0u) << c.name;
        if (c.handedOver) {
            EXPECT_EQ(handed[0].userRules, "a");
            EXPECT_EQ(sync->appliedDate(), handed[0].modified) << c.name;
        } else {
            EXPECT_EQ(sync->appliedDate(), applied) << c.name;
        }
    }

    // Without an applied date any entry of another device is new.
    defaults.remove(SettingsSync::kAppliedKey);
    handed.clear();
    // A day older than the date used above, so it gets through only because no applied date is
    // left to compare with.
    store.setWithoutNotice(kKey, *remote("b", applied - 24h).encode());
    sync->checkRemote();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].userRules, "b");
}

TEST_F(SyncFixture, AChangeCountsAsAppliedOnlyOnceTheOwnerSavedIt)
{
    enable();
    const TimePoint applied = *ovelix::dateFromReferenceSeconds(800000000.5);
    defaults.setDouble(SettingsSync::kAppliedKey, ovelix::referenceSeconds(applied));
    store.setWithoutNotice(kKey, *remote("a", applied + 1h).encode());

    // The owner could not save it: not applied, so it is taken again.
    savesSucceed = false;
    sync->checkRemote();
    // The date must not move before the save succeeds; otherwise the next check would skip the
    // entry and the change would be lost on this device.
    EXPECT_EQ(sync->appliedDate(), applied);
    sync->checkRemote();
    EXPECT_EQ(handed.size(), 2u);
    // A later save of the owner's settings holds it.
    sync->settingsSaved();
    EXPECT_EQ(sync->appliedDate(), applied + 1h);
    sync->checkRemote();
    EXPECT_EQ(handed.size(), 2u);
    sync->settingsSaved();
    EXPECT_EQ(sync->appliedDate(), applied + 1h) << "a save with nothing handed over changes nothing";

    // Saved at once, it is applied at once.
    savesSucceed = true;
    store.setWithoutNotice(kKey, *remote("b", applied + 2h).encode());
    sync->checkRemote();
    EXPECT_EQ(sync->appliedDate(), applied + 2h);
}

TEST_F(SyncFixture, PushesOfABurstUploadOnlyTheLastOneAfterTheQuietTime)
{
    enable();
    sync->push(withRules("one"));
    time.advance(500ms);
    sync->push(withRules("two"));
    time.advance(500ms);
    const TimePoint lastChange = time.now();
    sync->push(withRules("three"));
    // Each push replaces the waiting upload instead of adding one. The first would have been due
    // 1500 ms after "one", which is only 500 ms after "three", so the empty list of writes below
    // also shows that it was dropped.
    EXPECT_EQ(time.pendingCount(), 1u);

    time.advance(1499ms);
    EXPECT_TRUE(store.writes().empty());
    time.advance(1ms);
    ASSERT_EQ(store.writes().size(), 1u);
    const auto entry = stored();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->userRules, "three");
    EXPECT_EQ(entry->device, kThisDevice);
    // The entry carries the time of the last push, not of the upload 1500 ms later. The expected
    // date takes the same trip through a double, so that both sides are rounded alike.
    EXPECT_EQ(entry->modified, *ovelix::dateFromReferenceSeconds(ovelix::referenceSeconds(lastChange)));
    EXPECT_EQ(sync->appliedDate(), entry->modified);
    EXPECT_EQ(store.synchronizeCount(), 1u);
}

TEST_F(SyncFixture, PushOfWhatTheEntryAlreadyHoldsSchedulesNothing)
{
    enable();
    AppSettings settings = withRules("same");
    store.setWithoutNotice(kKey, *SyncedSettings::make(settings, time.now() - 1h, kOtherDevice).encode());
    // The entry still counts as equal: neither this switch nor the differing date and device take
    // part in the content comparison.
    settings.protectionEnabled = false; // not synchronised
    sync->push(settings);
    EXPECT_EQ(time.pendingCount(), 0u);
    time.advance(5s);
    EXPECT_TRUE(store.writes().empty());
}

TEST_F(SyncFixture, AChangeUndoneWithinTheQuietTimeLeavesTheEntryAtTheFinalState)
{
    enable();
    AppSettings settings = AppSettings::defaults();
    sync->setEnabled(true, settings, {}); // uploads the starting state
    // Empties only the record of writes; the entry stays in the store for the pushes below to be
    // compared with.
    store.clearWrites();

    AppSettings toggled = settings;
    toggled.youtubeHideShorts = !toggled.youtubeHideShorts;
    sync->push(toggled);
    time.advance(700ms);
    // This push matches the entry and needs no upload, yet it must still cancel the waiting one.
    // Otherwise the toggled state would go out 1500 ms after the first push and stay there.
    sync->push(settings); // toggled back
    time.advance(5s);

    EXPECT_TRUE(store.writes().empty());
    const auto entry = stored();
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->hasSameContent(SyncedSettings::make(settings, time.now(), kThisDevice)));
}

TEST_F(SyncFixture, SwitchingOffLeavesAWaitingUploadToRun)
{
    enable();
    sync->push(withRules("pending"));
    // Switching off hands the settings back unchanged. The change was made while synchronisation
    // was on, so its upload still runs.
    EXPECT_EQ(sync->setEnabled(false, withRules("pending"), {}), withRules("pending"));
    EXPECT_FALSE(sync->isEnabled());
    time.advance(1500ms);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->userRules, "pending");
}

TEST_F(SyncFixture, SwitchingOnWithoutAnEntryUploadsTheLocalSettingsAtOnce)
{
    AppSettings local = withRules("mine");
    local.allowlist = {"a.com"};
    EXPECT_EQ(sync->setEnabled(true, local, {"en"}), local);
    EXPECT_TRUE(sync->isEnabled());
    // No time has passed, so this first upload does not wait for the quiet time.
    ASSERT_EQ(store.writes().size(), 1u);
    const auto entry = stored();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->device, kThisDevice);
    EXPECT_EQ(entry->userRules, "mine");
    EXPECT_EQ(sync->appliedDate(), entry->modified);
}

TEST_F(SyncFixture, SwitchingOnWithAnEntryMergesAppliesAndUploadsTheResult)
{
    SyncedSettings theirs = remote("a\nb", time.now() - 1h);
    theirs.allowlist = {"x.com"};
    theirs.level = ProtectionLevel::enhanced;
    store.setWithoutNotice(kKey, *theirs.encode());

    AppSettings local = withRules("b\nc");
    local.allowlist = {"y.com"};
    local.protectionEnabled = false;
    const AppSettings result = sync->setEnabled(true, local, {"en"});

    EXPECT_EQ(result.level, ProtectionLevel::enhanced);
    // The entry's lines come first, followed by the local ones it lacks, so the shared "b" appears
    // once. The allowlist is joined in the same order.
    EXPECT_EQ(result.userRules, "a\nb\nc");
    EXPECT_EQ(result.allowlist, (std::vector<std::string>{"x.com", "y.com"}));
    // Not part of the synchronised content, so the local value outlives the merge.
    EXPECT_FALSE(result.protectionEnabled);
    const auto entry = stored();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->device, kThisDevice);
    EXPECT_TRUE(entry->hasSameContent(SyncedSettings::make(result, time.now(), kThisDevice)));
    // With the applied date equal to the date of the uploaded result, the entry merged above no
    // longer counts as new.
    EXPECT_EQ(entry->modified, *sync->appliedDate());
}

TEST_F(SyncFixture, SwitchingOnAgainDropsAnUploadLeftWaitingFromBefore)
{
    enable();
    sync->push(withRules("stale"));
    sync->setEnabled(false, withRules("stale"), {});
    const AppSettings current = withRules("current");
    // Nothing has been uploaded yet, so there is no entry to merge with and "current" goes out at
    // once. If the waiting upload survived, "stale" would overwrite it 1500 ms after the push.
    sync->setEnabled(true, current, {});
    time.advance(5s);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->userRules, "current");
}

TEST_F(SyncFixture, ObservingTakesInWhatArrivedMeanwhileThenEachExternalChange)
{
    enable();
    store.setWithoutNotice(kKey, *remote("while away", time.now()).encode());
    sync->startObserving();
    sync->startObserving();
    // A second start must not register again, or each external change would be handed over twice.
    EXPECT_EQ(store.observerCount(), 1u);
    EXPECT_GE(store.synchronizeCount(), 1u);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].userRules, "while away");

    // Unlike setWithoutNotice this alerts the observer, so the payload arrives without a call to
    // checkRemote.
    store.writeFromOtherDevice(kKey, *remote("later", time.now() + 1s).encode());
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1].userRules, "later");

    // Once the synchroniser is gone nothing reaches it.
    sync->push(withRules("never uploaded"));
    // Destruction has to remove both the observer and the waiting upload, since either would
    // otherwise call into an object that no longer exists.
    sync.reset();
    EXPECT_EQ(store.observerCount(), 0u);
    EXPECT_EQ(time.pendingCount(), 0u);
}

TEST_F(SyncFixture, TheDeviceIdentifierIsMadeOnceAndKept)
{
    FakeUserDefaults fresh;
    SettingsSync other(store, fresh, time, time);
    const std::string id = other.deviceID();
    // The pattern is that of a random (version 4) UUID in capitals: a 4 opens the third group, and
    // 8, 9, A or B the fourth.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << id;
    EXPECT_EQ(fresh.stringValue(SettingsSync::kDeviceKey), id);
    EXPECT_EQ(other.deviceID(), id);
    EXPECT_EQ(sync->deviceID(), kThisDevice);
}

// The comparison and the writes handed to another thread: held here until the
// test lets them run, in the order asked, each `then` right after its work.
struct OffloadedSyncFixture : SyncFixture {
    struct Job {
        std::string key;
        std::function<void()> work;
        std::function<void()> then;
    };
    std::vector<Job> queued;

    void SetUp() override
    {
        // Has to come first, because the base fixture creates the synchroniser that the next line
        // changes.
        SyncFixture::SetUp();
        sync->setOffload([this](const char* key, std::function<void()> work, std::function<void()> then) {
            queued.push_back({key, std::move(work), std::move(then)});
        });
    }

    void runQueued()
    {
        // The jobs are taken out before they run. A `then` may queue more work, which would
        // invalidate the loop over the same vector; this way it waits for the next call.
        auto jobs = std::move(queued);
        queued.clear();
        for (auto& job : jobs) {
            job.work();
            job.then();
        }
    }
};

TEST_F(OffloadedSyncFixture, UploadsKeepTheirTimeAndOrderWhateverTheOtherThreadTakes)
{
    enable();
    sync->push(withRules("one"));
    EXPECT_EQ(store.readCount(), 0u) << "the entry is read on the other thread";
    time.advance(1000ms);
    runQueued();
    // Due the delay after the change, not after the comparison.
    time.advance(499ms);
    EXPECT_TRUE(queued.empty());
    // 1000 + 499 + 1 ms makes 1500 ms since the push. Counted from the comparison, the upload
    // would not be due for another second.
    time.advance(1ms);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].key, "upload");
    EXPECT_TRUE(store.writes().empty()) << "encoded and written on the other thread";

    // Switched off and on again while that upload is still under way: the
    // state uploaded on switching on is the one that stays.
    sync->setEnabled(false, withRules("one"), {});
    const AppSettings current = withRules("two");
    EXPECT_EQ(sync->setEnabled(true, current, {}), current);
    EXPECT_TRUE(store.writes().empty());
    // The upload of "one" was queued before that of "two", so running them in order must leave
    // "two" in the store.
    runQueued();
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->userRules, "two");
    EXPECT_EQ(sync->appliedDate(), stored()->modified);
    EXPECT_EQ(store.synchronizeCount(), 2u);

    // A comparison that ends after a newer change schedules nothing of its own.
    store.clearWrites();
    sync->push(withRules("three"));
    sync->push(withRules("four"));
    runQueued();
    EXPECT_EQ(time.pendingCount(), 1u);
    time.advance(1500ms);
    // Takes a second run: the first finished the comparisons, and only the timer that has just
    // gone off queued the upload.
    runQueued();
    ASSERT_EQ(store.writes().size(), 1u);
    EXPECT_EQ(stored()->userRules, "four");

    // Nor does one that ends after switching on again.
    sync->push(withRules("five"));
    sync->setEnabled(false, withRules("five"), {});
    // The entry holds "four" by now, so switching on merges it with "six". The check below
    // therefore uses the returned settings instead of a fixed text.
    const AppSettings merged = sync->setEnabled(true, withRules("six"), {});
    runQueued();
    time.advance(5s);
    runQueued();
    EXPECT_EQ(stored()->userRules, merged.userRules);
    EXPECT_EQ(time.pendingCount(), 0u);
}
