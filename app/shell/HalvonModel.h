#pragma once

#include "app/shell/CaptureControl.h"
#include "app/shell/EngineConfig.h"
#include "app/shell/EngineControl.h"
#include "app/shell/ExtensionControl.h"
#include "app/shell/HalvonModelBackup.h"
#include "app/shell/HalvonModelPush.h"
#include "app/shell/HalvonModelWorker.h"
#include "app/shell/HalvonModelStatus.h"
#include "app/shell/HalvonSettings.h"
#include "app/shell/SyncControl.h"
#include "app/shell/UpdateController.h"
#include "app/shell/WiFiControl.h"
#include "core/AppSettings.h"
#include "core/AtomicFile.h"
#include "core/Clock.h"
#include "core/Scheduler.h"
#include "core/Store.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// The one application model: both settings records, the controllers, the
// protection status, capture, pauses, every edit, the configuration push and
// the two-second poll. Main thread only. Observers connect to changed(),
// which is emitted when an observable value really changed (and on every
// in-place edit of the two records); saving, pushing and synchronising
// happen only on a real change.
class HalvonModel final : public QObject {
    Q_OBJECT
public:
    using Status = HalvonModelStatus;
    using Backup = HalvonModelBackup;

    // What the model is built over; production passes the adapters of the
    // real controllers, tests pass fakes.
    struct Parts {
        std::unique_ptr<EngineControl> engine;
        std::unique_ptr<CaptureControl> capture;
        std::unique_ptr<ExtensionControl> networkExtension;
        std::unique_ptr<SyncControl> sync;
        std::unique_ptr<WiFiControl> wifi;
        const Clock* clock = nullptr;
        Scheduler* scheduler = nullptr;
        std::filesystem::path directory; // the application folder
        std::vector<std::string> preferredLanguages;
        QTimeZone timeZone;
        // The bundle information naming the update feed, and the updater the
        // model's update controller runs; without an updater, updates stay off.
        UpdateController::InfoLookup updateInfo{};
        std::unique_ptr<UpdaterFramework> updater{};
        // Writes settings.json and halvon.json (AtomicFile::replace without one).
        AtomicFile::Writer writer{};
        // Both files are written, and the engine configuration built, on a
        // thread of their own (the application's model), or at once on the
        // main thread (tests).
        bool workOnAThreadOfItsOwn = false;
    };

    static constexpr std::chrono::milliseconds kPollInterval{2000};
    // The alert of a failed save, followed by the system's reason.
    static constexpr const char* kSaveFailedAlert = "Ovelix could not save your settings: ";
    static constexpr int kMaxRecentSites = 6;

    // Loads and normalises both records; sends nothing and changes no system
    // setting.
    explicit HalvonModel(Parts parts, QObject* parent = nullptr);
    ~HalvonModel() override;

    // ---- state ----------------------------------------------------------
    const AppSettings& settings() const { return m_settings; }
    const HalvonSettings& halvon() const { return m_halvon; }
    bool syncEnabled() const { return m_syncEnabled; }
    bool certificateTrusted() const { return m_certificateTrusted; }
    bool certificateChecked() const { return m_certificateChecked; }
    bool systemProxyActive() const { return m_systemProxyActive; }
    const std::optional<QString>& bypassedBy() const { return m_bypassedBy; }
    // The system proxy is switched, but the desktop has no setting it reaches.
    bool desktopUnswitchable() const { return m_desktopUnswitchable; }
    // The proxy is not switched on because there is no network connection to
    // route; capture starts by itself when one appears.
    bool noNetworkService() const { return m_noNetworkService; }
    const std::optional<QString>& alert() const { return m_alert; }
    bool showingSetup() const { return m_showingSetup; }
    const std::optional<QString>& currentNetwork() const { return m_currentNetwork; }
    const QStringList& recentSites() const { return m_recentSites; }
    int pollCount() const { return m_pollCount; }
    bool restoredCapture() const { return m_restoredCapture; }
    const std::filesystem::path& directory() const { return m_directory; }
    EngineControl& engine() { return *m_engine; }
    UpdateController& updates() { return *m_updates; }
    ExtensionControl& networkExtension() { return *m_extension; }
    WiFiControl& wifi() { return *m_wifi; }
    // The model's clock and scheduler, for views that poll on their own.
    const Clock& clock() const { return *m_clock; }
    Scheduler& scheduler() { return *m_scheduler; }
    const QTimeZone& timeZone() const { return m_timeZone; }
    const std::vector<std::string>& preferredLanguages() const { return m_languages; }

    // Whole-value setters: observers hear of real changes only.
    void setSettings(AppSettings value);
    void setHalvon(HalvonSettings value);
    void setAlert(std::optional<QString> message);
    void setShowingSetup(bool showing);

    // ---- derived --------------------------------------------------------
    Status status() const;
    bool isCapturing() const;
    bool isFullyProtected() const;
    QString pacURL() const;
    std::optional<TimePoint> activePause() const;
    std::vector<std::string> activePausedSites() const;
    bool isOnTrustedNetwork() const;
    std::optional<EngineConfig::DNS> dnsConfiguration() const;
    QByteArray makeEngineConfig() const;
    // The same, built later (on another thread) from copies taken now.
    std::function<QByteArray()> engineConfigBuilder() const;

    // ---- lifecycle ------------------------------------------------------
    // Once per process: sync, engine, first push, then the poll loop, which
    // the application owns and which ends only at shutdown.
    void start();
    // Restores the proxy setting when it points at a running engine, stops
    // the engine and the poll loop.
    void shutdown();
    void schedulePush(bool immediate);
    // One poll cycle; `done` runs when it ended.
    void poll(std::function<void()> done);

    // ---- protection, capture, pauses ---------------------------------------
    void setProtectionEnabled(bool on);
    void startCapture();
    void stopCapture();
    void setSystemProxy(bool on);
    void setUseNetworkExtension(bool on);
    // Captures with the transparent-proxy extension from now on, installing
    // it first when it is not installed.
    void useTransparentCapture();
    void dismissSetupIfReady();
    void trustCertificate();
    void removeCertificateTrust();
    void pause(double seconds);
    void pauseUntilMorning();
    void pauseSite(const std::string& host, double seconds);
    void resumeSite(const std::string& host);
    void expirePauses();

    // ---- edits ----------------------------------------------------------
    std::optional<QString> addHTTPSExclusion(const QString& text);
    std::optional<QString> addAllowlistEntry(const QString& text);
    std::optional<QString> installUserscript(const QString& text);
    std::optional<QString> setCustomDNSAddress(const QString& text);
    void setAppFiltered(const QString& path, bool filtered);
    bool isAutomaticRegionalList(const QString& id) const;
    void setExtraLanguageList(const QString& id, bool on);
    void setDNSOnlyUntrusted(bool on);
    void refreshCurrentNetwork();
    void trustCurrentNetwork();
    void removeTrustedNetwork(const QString& name);
    void setUpSync();
    void setSyncEnabled(bool on);
    AppSettings normalizedSettings(const AppSettings& value) const;

    // ---- backup ---------------------------------------------------------
    // Both records, pretty-printed with sorted keys; none when encoding fails.
    std::optional<QByteArray> exportBackup() const;
    // Applies a backup: its shared settings normalised, its edition settings
    // with this computer's capture method and proxy port. False, with
    // nothing changed, when the data is not an importable backup.
    bool importBackup(const QByteArray& data);
    // The same with the decoding (a large rule set is megabytes of JSON) away
    // from the main thread; `done` runs on the main thread with the result.
    // Text that is not UTF-8 is not a backup.
    void importBackupInBackground(QByteArray data, std::function<void(bool)> done);

    // In-place edits of one record: every edit notifies; the record is saved
    // and pushed (and the shared one synchronised) only when it changed.
    void editSettings(const std::function<void(AppSettings&)>& edit);
    void editHalvon(const std::function<void(HalvonSettings&)>& edit);

signals:
    void changed();

private:
    Status::Snapshot snapshot() const;
    TimePoint now() const { return m_clock->now(); }
    void settingsDidChange(const AppSettings& previous);
    void storeHalvon(HalvonSettings value);
    void saveSettingsFile();
    void saveHalvonSettings();
    // Writes a file on the worker; `unsaved` follows the newest write's outcome.
    void saveFile(const std::string& file, bool& unsaved, std::function<bool(std::string*)> write);
    std::shared_ptr<const AppSettings> settingsSnapshot() const;
    void saved(const std::optional<std::string>& failure);
    // The current settings are on disk (no save failed or is under way).
    bool settingsOnDisk() const;
    void retryUnsavedSettings();
    void runLoop();
    void applyBackup(const Backup& backup);
    // The engine just reported ready: cycle now rather than at the next tick.
    void pollSoon();
    void engineChanged();
    void pollStep(int step, std::function<void()> done);
    void refreshRecentSites(std::function<void()> done);
    void takePickedRules(std::function<void()> done);
    void setCertificateTrusted(bool trusted);
    // True when a network service appeared where there was none.
    bool setProbe(CaptureControl::ProxyProbe probe);
    template <typename T> void assign(T& field, T value);

    std::unique_ptr<EngineControl> m_engine;
    // The updater outlives the controller that runs it.
    std::unique_ptr<UpdaterFramework> m_updater;
    std::unique_ptr<UpdateController> m_updates;
    std::unique_ptr<CaptureControl> m_capture;
    std::unique_ptr<ExtensionControl> m_extension;
    std::unique_ptr<SyncControl> m_sync;
    std::unique_ptr<WiFiControl> m_wifi;
    const Clock* m_clock;
    Scheduler* m_scheduler;
    std::filesystem::path m_directory;
    std::vector<std::string> m_languages;
    QTimeZone m_timeZone;
    Store m_store;
    HalvonModelWorker m_worker;

    AppSettings m_settings;
    mutable std::shared_ptr<const AppSettings> m_settingsSnapshot; // the last copy handed to the worker
    HalvonSettings m_halvon;
    // A record whose newest save failed is saved again every poll cycle
    // until it is on disk; the user is told once per run of failures.
    bool m_settingsUnsaved = false;
    bool m_halvonUnsaved = false;
    bool m_saveFailureShown = false;
    bool m_syncEnabled = false;
    bool m_certificateTrusted = false;
    bool m_certificateChecked = false;
    // Counts trust operations, so that a poll's check that started before one
    // does not overwrite its answer.
    std::uint64_t m_trustGeneration = 0;
    bool m_systemProxyActive = false;
    std::optional<QString> m_bypassedBy;
    bool m_desktopUnswitchable = false;
    bool m_noNetworkService = false;
    // The extension is being installed for transparent capture, which starts
    // once it is.
    bool m_captureWhenInstalled = false;
    std::optional<QString> m_alert;
    bool m_showingSetup = false;
    std::optional<QString> m_currentNetwork;
    QStringList m_recentSites;
    std::int64_t m_recentLogSequence = 0;
    bool m_started = false;
    bool m_shutDown = false;
    int m_pollCount = 0;
    bool m_restoredCapture = false;
    Scheduler::TaskId m_loopTask = 0;
    bool m_polling = false;   // a cycle is under way
    bool m_pollAgain = false; // start the next cycle as soon as this one ends
    HalvonModelStatus::EnginePhase m_lastPhase = HalvonModelStatus::EnginePhase::stopped;
    std::unique_ptr<HalvonModelPush> m_push;
};

} // namespace ovelix
