#pragma once

#include "core/AppSettings.h"
#include "core/Clock.h"
#include "core/KeyValueStore.h"
#include "core/Scheduler.h"
#include "core/SyncedSettings.h"
#include "core/UserDefaults.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// Keeps the synchronised part of the shared settings in step between the
// user's machines through one entry of the shared key-value store. It never
// changes the settings itself: it hands newer entries from other machines to
// its owner and returns the settings to use when synchronisation is switched
// on. Main thread only, but for the work it hands to its offload (below). The
// store, defaults, scheduler and clock must outlive it.
class SettingsSync {
public:
    static constexpr const char* kSettingsKey = "ovelix.sync.settings"; // in the key-value store
    static constexpr const char* kEnabledKey = "ovelix.sync.enabled";   // user defaults, Boolean
    static constexpr const char* kAppliedKey = "ovelix.sync.applied";   // user defaults, seconds since 2001
    static constexpr const char* kDeviceKey = "ovelix.sync.device";     // user defaults, text

    // Local changes are uploaded after this long without a further change.
    static constexpr std::chrono::milliseconds kUploadDelay{1500};

    SettingsSync(KeyValueStore& store, UserDefaults& defaults, Scheduler& scheduler,
                 const Clock& clock = SystemClock::shared());
    ~SettingsSync();
    SettingsSync(const SettingsSync&) = delete;
    SettingsSync& operator=(const SettingsSync&) = delete;

    // Runs `work` away from the main thread, one job after another in the
    // order asked (so a later entry is never replaced by an earlier one),
    // then `then` on the main thread; a job asked for again under the same
    // key before the earlier began may run only the newest, and only the
    // newest `then` of a key need run. Work that is asked for must finish
    // even when its owner goes away. Without one, both run at once.
    using Offload = std::function<void(const char* key, std::function<void()> work, std::function<void()> then)>;
    // Comparing with the stored entry, encoding it and writing it (a large
    // rule set is megabytes) go through `offload` from now on. The store's
    // data() and setData() are then called on the offload's thread.
    void setOffload(Offload offload);

    // Called with each newer entry from another machine; true when the owner
    // has the change saved. Only a saved change counts as applied: one that
    // is not yet is applied once settingsSaved() says so, and until then is
    // taken again (at the next start, say), so a failed save loses nothing.
    std::function<bool(const SyncedSettings&)> onRemoteChange;
    // The owner saved its settings: a change handed over before is applied.
    void settingsSaved();

    bool isEnabled() const;
    std::optional<TimePoint> appliedDate() const;
    // This machine's identifier, made and kept on first use.
    std::string deviceID();

    std::optional<SyncedSettings> readRemote() const;
    void writeRemote(const SyncedSettings& payload);

    // Takes in the store's external changes from now on; only the first call acts.
    void startObserving();
    void checkRemote();
    // After every real change of the settings: uploads them once they have
    // been quiet for the upload delay.
    void push(const AppSettings& settings);
    void push(std::shared_ptr<const AppSettings> settings);
    // Stores the switch; switching on reconciles both sides once and uploads
    // at once. Returns the settings the owner must use.
    AppSettings setEnabled(bool on, const AppSettings& settings, const std::vector<std::string>& preferredLanguages);

private:
    void cancelPendingUpload();
    // Writes the entry through the offload, after whatever it still writes.
    void upload(SyncedSettings payload);

    KeyValueStore& m_store;
    UserDefaults& m_defaults;
    Scheduler& m_scheduler;
    const Clock& m_clock;
    KeyValueStore::ObserverId m_observer = 0;
    Scheduler::TaskId m_pending = 0;
    // The date of an entry handed over and not yet saved.
    std::optional<TimePoint> m_unsaved;
    Offload m_offload;
    // Counts the uploads asked for (each push, switching on): a comparison
    // that ends after a newer one was asked for schedules nothing.
    std::uint64_t m_asked = 0;
};

} // namespace ovelix
