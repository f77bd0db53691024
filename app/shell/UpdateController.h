#pragma once

#include "core/Clock.h"
#include "core/Scheduler.h"
#include "core/UserDefaults.h"
#include "platform/updater/Interface.h"

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace ovelix {

class Bundle;
class UpdaterDelegate;

// The application's update state, mirrored from the updater, and the one
// operation that installs a waiting update or checks for one. Main thread only.
// Without an update feed and signing key in the bundle's information the
// controller stays inert for the whole run.
class UpdateController final : public QObject {
    Q_OBJECT
public:
    using Date = std::chrono::system_clock::time_point;
    // One key of the bundle's information (Info.json); none when missing.
    using InfoLookup = std::function<std::optional<nlohmann::json>(std::string_view key)>;

    // The information keys naming the update feed and its signing key.
    static constexpr std::string_view kFeedURLKey = "SUFeedURL";
    static constexpr std::string_view kPublicKeyKey = "SUPublicEDKey";

    // The keys of a bundle's Info.json; the bundle must outlive the lookup.
    static InfoLookup infoOf(const Bundle& bundle);
    // The updater of this system (platform/updater/linux) for the feed, key and
    // build that `info` names; it keeps its settings in `defaults`.
    static std::unique_ptr<UpdaterFramework> systemFramework(const InfoLookup& info, UserDefaults& defaults,
                                                             Scheduler& scheduler,
                                                             const Clock& clock = SystemClock::shared());

    // `framework` is used only when updating is configured and must then
    // outlive this object.
    UpdateController(const InfoLookup& info, UpdaterFramework& framework, const Clock& clock = SystemClock::shared(),
                     QObject* parent = nullptr);
    ~UpdateController() override;

    bool isConfigured() const { return m_isConfigured; }
    // "1.2 (34)"; "?" for a missing part.
    const QString& currentVersion() const { return m_currentVersion; }
    const std::optional<QString>& availableVersion() const { return m_availableVersion; }
    bool lastCheckFoundNothing() const { return m_lastCheckFoundNothing; }
    const std::optional<QString>& readyVersion() const { return m_readyVersion; }
    const std::optional<Date>& lastChecked() const { return m_lastChecked; }

    bool checksAutomatically() const { return m_checksAutomatically; }
    bool downloadsAutomatically() const { return m_downloadsAutomatically; }
    // Store, notify on a change, and write through to the updater every time.
    void setChecksAutomatically(bool on);
    void setDownloadsAutomatically(bool on);

    // The updater; none unless configured.
    StandardUpdaterController* controller() const { return m_controller.get(); }
    bool hasInstallNowAction() const { return bool(m_installNowBlock); }

    // Installs the waiting update now when the updater left an action for it;
    // otherwise brings the application forward and asks for a check.
    void installOrCheck();
    // The "Check for Updates…" command: bring the application forward, then
    // ask the updater (when there is one) for a check.
    void checkForUpdates();

signals:
    void availableVersionChanged();
    void lastCheckFoundNothingChanged();
    void readyVersionChanged();
    void lastCheckedChanged();
    void checksAutomaticallyChanged();
    void downloadsAutomaticallyChanged();
    // Bring the application to the front, ignoring other applications.
    void activationRequested();

private:
    friend class UpdaterDelegate;

    void setAvailableVersion(std::optional<QString> version);
    void setLastCheckFoundNothing(bool value);
    void setReadyVersion(std::optional<QString> version);
    void setLastChecked(std::optional<Date> date);
    void setInstallNowAction(std::function<void()> action) { m_installNowBlock = std::move(action); }
    // The last-check time after a check: the updater's, else now.
    void noteCheckFinished();

    const Clock& m_clock;
    bool m_isConfigured = false;
    QString m_currentVersion;
    std::optional<QString> m_availableVersion;
    bool m_lastCheckFoundNothing = false;
    std::optional<QString> m_readyVersion;
    std::optional<Date> m_lastChecked;
    bool m_checksAutomatically = false;
    bool m_downloadsAutomatically = false;
    std::shared_ptr<UpdaterDelegate> m_delegate;
    std::unique_ptr<StandardUpdaterController> m_controller;
    std::function<void()> m_installNowBlock;
};

} // namespace ovelix
