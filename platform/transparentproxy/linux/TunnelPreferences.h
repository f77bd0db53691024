#pragma once

#include "core/Scheduler.h"
#include "platform/transparentproxy/Interface.h"

#include <QFileSystemWatcher>
#include <QProcess>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

namespace ovelix {

class ExtensionRegistry;

// Transparent-proxy configurations kept in the extension registry's folder:
//   <registry>/Transparent Proxies.json     [{"identifier":…,"configuration":{…}}, …]
//   <registry>/Tunnels/<identifier>/configuration.json   what the daemon is given
//   <registry>/Tunnels/<identifier>/status.json          what the daemon reports
// Starting a tunnel launches the installed extension's program, detached, as
//   <program> --configuration FILE --status FILE
// The daemon replaces the status file atomically at every change
// ({"status":"connecting"|"connected"|"disconnecting"|"disconnected","pid":…});
// the folder is watched, and a daemon that is gone counts as disconnected.
// The daemon captures traffic with netfilter and so needs root: unless this
// process is root already, it is started through pkexec (the system's
// administrator prompt, once per start) as
//   pkexec <program> --detach --configuration FILE --status FILE
// which goes on in the background and prints its process id, so that it
// outlives the prompt and this side knows whom to follow.
// Stopping leaves a file named "stop" in the tunnel's folder, which the daemon
// looks for twice a second (a root daemon cannot be signalled from here), and
// sends it SIGTERM as well; SIGKILL follows when it is still there after a
// grace period. A tunnel outlives the application, and a later run finds it again.
class TunnelPreferences final : public TransparentProxyPreferences {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kLivenessInterval{2000};
    static constexpr std::chrono::milliseconds kStopGrace{5000};
    static constexpr const char* kDefaultProgram = "OvelixHalvonProxy";

    // `registry` and `scheduler` must outlive this object; the managers it
    // makes must not (they then do nothing and report disconnected).
    TunnelPreferences(const ExtensionRegistry& registry, Scheduler& scheduler, QObject* parent = nullptr);
    ~TunnelPreferences() override;

    std::shared_ptr<TransparentProxyManager> makeManager() override;
    void loadAllFromPreferences(LoadAllCompletion completion) override;

    std::filesystem::path preferencesFile() const;
    std::filesystem::path tunnelFolder(const std::string& identifier) const;

    // The configuration's tunnel status as its daemon reports it now.
    TunnelStatus status(const std::string& identifier) const;
    // The daemon's last error text, when it gave one.
    std::optional<QString> lastError(const std::string& identifier) const;
    // The daemon's process id while it runs.
    std::optional<qint64> daemonProcess(const std::string& identifier) const;

    // pkexec's path, or none to run the daemon directly (the default when
    // this process is root). An empty path means pkexec is needed but missing.
    void setAdministratorPrompt(std::optional<QString> pkexec) { m_pkexec = std::move(pkexec); }

    // Used by the managers.
    struct Saved {
        std::string identifier;
        QString description;
        bool enabled = false;
        std::optional<TunnelProviderProtocol> protocol;
    };
    std::optional<QString> save(Saved& configuration);
    std::optional<Saved> load(const std::string& identifier, std::optional<QString>* error) const;
    std::optional<QString> start(const std::string& identifier);
    void stop(const std::string& identifier);
    void post(std::function<void()> task);

private:
    struct Report {
        TunnelStatus status = TunnelStatus::disconnected;
        std::optional<qint64> pid;
        std::optional<QString> error;
    };

    std::optional<std::vector<Saved>> readAll(std::optional<QString>* error) const;
    Report report(const std::string& identifier) const;
    bool isDaemon(qint64 pid, const std::string& identifier) const;
    void writeStatus(const std::string& identifier, TunnelStatus status, std::optional<QString> error = {});
    void watch(const std::string& identifier);
    void check();
    void scheduleLivenessCheck();
    std::optional<QString> launchThroughPrompt(const std::string& identifier, const QStringList& command);
    void promptFinished(const std::string& identifier, QProcess* prompt);

    const ExtensionRegistry& m_registry;
    Scheduler& m_scheduler;
    QFileSystemWatcher m_watcher;
    // Daemons this run launched, for the moment before they report their id.
    std::map<std::string, qint64> m_launched;
    std::map<std::string, TunnelStatus> m_known;
    Scheduler::TaskId m_livenessTask = 0;
    std::map<std::string, Scheduler::TaskId> m_stopTasks;
    // Administrator prompts still open, by tunnel.
    std::map<std::string, QProcess*> m_prompts;
    std::optional<QString> m_pkexec;
};

} // namespace ovelix
