#include "platform/transparentproxy/linux/TunnelPreferences.h"

#include "core/AtomicFile.h"
#include "platform/adminprompt/linux/PkexecAdminPrompt.h"
#include "platform/bundle/Bundle.h"
#include "platform/systemextensions/linux/ExtensionRegistry.h"

#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>

namespace ovelix {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

bool isSafeName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.front() != '.' && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

const char* statusName(TunnelStatus status)
{
    switch (status) {
    case TunnelStatus::invalid:
        return "invalid";
    case TunnelStatus::disconnected:
        return "disconnected";
    case TunnelStatus::connecting:
        return "connecting";
    case TunnelStatus::connected:
        return "connected";
    case TunnelStatus::reasserting:
        return "reasserting";
    case TunnelStatus::disconnecting:
        return "disconnecting";
    }
    return "invalid";
}

std::optional<TunnelStatus> statusNamed(const std::string& name)
{
    for (auto status : {TunnelStatus::invalid, TunnelStatus::disconnected, TunnelStatus::connecting,
                        TunnelStatus::connected, TunnelStatus::reasserting, TunnelStatus::disconnecting}) {
        if (name == statusName(status))
            return status;
    }
    return std::nullopt;
}

// What the daemon is given: exactly the saved configuration.
Json configurationJson(const TunnelPreferences::Saved& c)
{
    Json json{{"description", c.description.toStdString()}, {"enabled", c.enabled}};
    if (c.protocol) {
        json["providerBundleIdentifier"] = c.protocol->providerBundleIdentifier;
        json["serverAddress"] = c.protocol->serverAddress;
        json["providerConfiguration"] = c.protocol->providerConfiguration;
    }
    return json;
}

// One saved entry; none when it is not one of ours or is damaged.
std::optional<TunnelPreferences::Saved> savedFrom(const Json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    const auto id = entry.find("identifier");
    const auto configuration = entry.find("configuration");
    if (id == entry.end() || !id->is_string() || !isSafeName(id->get<std::string>()) || configuration == entry.end()
        || !configuration->is_object())
        return std::nullopt;
    TunnelPreferences::Saved saved;
    saved.identifier = id->get<std::string>();
    const Json& c = *configuration;
    auto text = [&c](const char* key) -> std::optional<std::string> {
        const auto it = c.find(key);
        return it != c.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    saved.description = q(text("description").value_or(""));
    const auto enabled = c.find("enabled");
    saved.enabled = enabled != c.end() && enabled->is_boolean() && enabled->get<bool>();
    if (auto provider = text("providerBundleIdentifier")) {
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = *provider;
        protocol.serverAddress = text("serverAddress").value_or("");
        const auto settings = c.find("providerConfiguration");
        if (settings != c.end() && settings->is_object())
            protocol.providerConfiguration = *settings;
        saved.protocol = std::move(protocol);
    }
    return saved;
}

std::string readWhole(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class SavedTunnelManager final : public TransparentProxyManager {
public:
    explicit SavedTunnelManager(TunnelPreferences* preferences, TunnelPreferences::Saved saved = {})
        : m_preferences(preferences)
        , m_configuration(std::move(saved))
    {
    }

    QString localizedDescription() const override { return m_configuration.description; }
    void setLocalizedDescription(const QString& description) override { m_configuration.description = description; }
    bool isEnabled() const override { return m_configuration.enabled; }
    void setEnabled(bool enabled) override { m_configuration.enabled = enabled; }
    std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return m_configuration.protocol; }
    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) override
    {
        m_configuration.protocol = std::move(protocol);
    }

    void saveToPreferences(Completion completion) override
    {
        if (!m_preferences)
            return;
        auto error = m_preferences->save(m_configuration);
        m_preferences->post([completion = std::move(completion), error] {
            if (completion)
                completion(error);
        });
    }

    void loadFromPreferences(Completion completion) override
    {
        if (!m_preferences)
            return;
        std::optional<QString> error;
        if (m_configuration.identifier.empty()) {
            error = QStringLiteral("The configuration has not been saved.");
        } else if (auto saved = m_preferences->load(m_configuration.identifier, &error)) {
            m_configuration = std::move(*saved);
        }
        m_preferences->post([completion = std::move(completion), error] {
            if (completion)
                completion(error);
        });
    }

    TunnelStatus connectionStatus() const override
    {
        if (!m_preferences || m_configuration.identifier.empty())
            return TunnelStatus::invalid;
        return m_preferences->status(m_configuration.identifier);
    }

    std::optional<QString> startTunnel() override
    {
        if (!m_preferences)
            return QStringLiteral("The transparent-proxy preferences are gone.");
        if (m_configuration.identifier.empty())
            return QStringLiteral("The configuration has not been saved.");
        return m_preferences->start(m_configuration.identifier);
    }

    void stopTunnel() override
    {
        if (m_preferences && !m_configuration.identifier.empty())
            m_preferences->stop(m_configuration.identifier);
    }

private:
    QPointer<TunnelPreferences> m_preferences;
    TunnelPreferences::Saved m_configuration;
};

} // namespace

TunnelPreferences::TunnelPreferences(const ExtensionRegistry& registry, Scheduler& scheduler, QObject* parent)
    : TransparentProxyPreferences(parent)
    , m_registry(registry)
    , m_scheduler(scheduler)
{
    if (::geteuid() != 0)
        m_pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { check(); });
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, [this] { check(); });
    // Tunnels that a previous run started are followed too.
    if (auto all = readAll(nullptr)) {
        for (const auto& saved : *all) {
            std::error_code ec;
            if (fs::is_directory(tunnelFolder(saved.identifier), ec))
                watch(saved.identifier);
        }
    }
    scheduleLivenessCheck();
}

TunnelPreferences::~TunnelPreferences()
{
    // An open prompt is left to the user: what they decide still takes effect.
    for (const auto& [id, prompt] : m_prompts) {
        prompt->disconnect(this);
        prompt->setParent(nullptr);
        QObject::connect(prompt, &QProcess::finished, prompt, &QObject::deleteLater);
    }
    m_scheduler.cancel(m_livenessTask);
    for (const auto& [id, task] : m_stopTasks)
        m_scheduler.cancel(task);
}

std::filesystem::path TunnelPreferences::preferencesFile() const
{
    return m_registry.folder() / "Transparent Proxies.json";
}

std::filesystem::path TunnelPreferences::tunnelFolder(const std::string& identifier) const
{
    return m_registry.folder() / "Tunnels" / identifier;
}

std::shared_ptr<TransparentProxyManager> TunnelPreferences::makeManager()
{
    return std::make_shared<SavedTunnelManager>(this);
}

void TunnelPreferences::loadAllFromPreferences(LoadAllCompletion completion)
{
    std::optional<QString> error;
    std::vector<std::shared_ptr<TransparentProxyManager>> managers;
    if (auto all = readAll(&error)) {
        for (auto& saved : *all)
            managers.push_back(std::make_shared<SavedTunnelManager>(this, std::move(saved)));
    }
    post([completion = std::move(completion), managers = std::move(managers), error]() mutable {
        if (completion)
            completion(std::move(managers), error);
    });
}

void TunnelPreferences::post(std::function<void()> task)
{
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

std::optional<std::vector<TunnelPreferences::Saved>> TunnelPreferences::readAll(std::optional<QString>* error) const
{
    std::vector<Saved> all;
    std::error_code ec;
    if (!fs::exists(preferencesFile(), ec))
        return all;
    const auto text = AtomicFile::read(preferencesFile());
    const Json json = text ? Json::parse(*text, nullptr, false) : Json();
    if (!json.is_array()) {
        if (error)
            *error = QStringLiteral("The saved transparent-proxy configurations cannot be read.");
        return std::nullopt;
    }
    for (const auto& entry : json) {
        if (auto saved = savedFrom(entry))
            all.push_back(std::move(*saved));
    }
    return all;
}

std::optional<QString> TunnelPreferences::save(Saved& configuration)
{
    if (!configuration.protocol)
        return QStringLiteral("The configuration names no extension to run.");
    if (!isSafeName(configuration.protocol->providerBundleIdentifier))
        return QStringLiteral("“%1” is not a valid extension identifier.")
            .arg(q(configuration.protocol->providerBundleIdentifier));
    if (!configuration.protocol->providerConfiguration.is_object())
        return QStringLiteral("The provider configuration must be a dictionary.");

    std::error_code ec;
    Json all = Json::array();
    if (fs::exists(preferencesFile(), ec)) {
        const auto text = AtomicFile::read(preferencesFile());
        all = text ? Json::parse(*text, nullptr, false) : Json();
        if (!all.is_array()) {
            // Kept aside rather than overwritten, so nothing is lost for good.
            fs::path aside = preferencesFile();
            aside += ".unreadable";
            fs::rename(preferencesFile(), aside, ec);
            if (ec)
                return QStringLiteral("The saved configurations cannot be read, nor moved aside.");
            all = Json::array();
        }
    }
    if (configuration.identifier.empty())
        configuration.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const Json entry{{"identifier", configuration.identifier}, {"configuration", configurationJson(configuration)}};
    bool replaced = false;
    for (auto& existing : all) {
        if (existing.is_object() && existing.value("identifier", Json()) == configuration.identifier) {
            existing = entry;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        all.push_back(entry);
    fs::create_directories(m_registry.folder(), ec);
    if (!AtomicFile::write(preferencesFile(), all.dump()))
        return QStringLiteral("The configuration could not be saved in %1.").arg(q(m_registry.folder().string()));
    return std::nullopt;
}

std::optional<TunnelPreferences::Saved> TunnelPreferences::load(const std::string& identifier,
                                                                std::optional<QString>* error) const
{
    auto all = readAll(error);
    if (!all)
        return std::nullopt;
    for (auto& saved : *all) {
        if (saved.identifier == identifier)
            return std::move(saved);
    }
    if (error)
        *error = QStringLiteral("The configuration is no longer saved.");
    return std::nullopt;
}

TunnelPreferences::Report TunnelPreferences::report(const std::string& identifier) const
{
    Report report;
    const auto text = AtomicFile::read(tunnelFolder(identifier) / "status.json");
    const Json json = text ? Json::parse(*text, nullptr, false) : Json();
    if (json.is_object()) {
        const auto status = json.find("status");
        if (status != json.end() && status->is_string())
            report.status = statusNamed(status->get<std::string>()).value_or(TunnelStatus::invalid);
        const auto pid = json.find("pid");
        if (pid != json.end() && pid->is_number_integer() && pid->get<qint64>() > 0)
            report.pid = pid->get<qint64>();
        const auto error = json.find("error");
        if (error != json.end() && error->is_string())
            report.error = q(error->get<std::string>());
    }
    // While the administrator prompt is open the daemon does not exist yet.
    if (!report.pid && m_prompts.count(identifier))
        return report;
    if (!report.pid) {
        if (auto it = m_launched.find(identifier); it != m_launched.end())
            report.pid = it->second;
    }
    // A daemon that ended without its last word is disconnected all the same.
    if (report.status != TunnelStatus::disconnected && !(report.pid && isDaemon(*report.pid, identifier))) {
        report.status = TunnelStatus::disconnected;
        if (!report.error)
            report.error = QStringLiteral("The extension ended unexpectedly.");
    }
    return report;
}

TunnelStatus TunnelPreferences::status(const std::string& identifier) const
{
    return report(identifier).status;
}

std::optional<QString> TunnelPreferences::lastError(const std::string& identifier) const
{
    return report(identifier).error;
}

std::optional<qint64> TunnelPreferences::daemonProcess(const std::string& identifier) const
{
    const auto r = report(identifier);
    if (r.status == TunnelStatus::disconnected)
        return std::nullopt;
    return r.pid;
}

bool TunnelPreferences::isDaemon(qint64 pid, const std::string& identifier) const
{
    // Process ids are reused: only a live process started for this tunnel's
    // status file is ours to follow or to stop.
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const std::string stat = readWhole(proc / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X')
        return false;
    // The process this run launched may not have reached its program yet
    // (its command line is still its parent's for a moment).
    if (auto it = m_launched.find(identifier); it != m_launched.end() && it->second == pid)
        return true;
    const std::string cmdline = readWhole(proc / "cmdline");
    const std::string statusFile = (tunnelFolder(identifier) / "status.json").string();
    std::size_t start = 0;
    while (start < cmdline.size()) {
        const auto end = cmdline.find('\0', start);
        const std::string argument = cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (argument == statusFile)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

void TunnelPreferences::writeStatus(const std::string& identifier, TunnelStatus status, std::optional<QString> error)
{
    Json json{{"status", statusName(status)}};
    if (error)
        json["error"] = error->toStdString();
    AtomicFile::write(tunnelFolder(identifier) / "status.json", json.dump());
}

std::optional<QString> TunnelPreferences::start(const std::string& identifier)
{
    std::optional<QString> error;
    const auto saved = load(identifier, &error);
    if (!saved)
        return error;
    if (!saved->enabled)
        return QStringLiteral("The configuration “%1” is not enabled.").arg(saved->description);
    if (!saved->protocol)
        return QStringLiteral("The configuration names no extension to run.");
    const std::string& extension = saved->protocol->providerBundleIdentifier;
    const auto installed = m_registry.installed(extension);
    if (installed && installed->isAwaitingUserApproval)
        return QStringLiteral("The extension “%1” is waiting for approval.").arg(q(extension));
    if (!installed || !installed->isEnabled)
        return QStringLiteral("The extension “%1” is not installed.").arg(q(extension));

    const auto current = report(identifier);
    if (current.status == TunnelStatus::disconnecting)
        return QStringLiteral("The tunnel is still stopping; try again in a moment.");
    if (current.status != TunnelStatus::disconnected)
        return std::nullopt; // already running

    const fs::path copy = *m_registry.installedCopy(extension);
    const std::string programName = Bundle(copy).string("CFBundleExecutable").value_or(kDefaultProgram);
    const fs::path program = copy / programName;
    std::error_code ec;
    if (!isSafeName(programName) || !fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0)
        return QStringLiteral("The extension “%1” has no program to run.").arg(q(extension));

    const fs::path folder = tunnelFolder(identifier);
    fs::create_directories(folder, ec);
    fs::permissions(folder, fs::perms::owner_all, ec);
    const fs::path configurationFile = folder / "configuration.json";
    const fs::path statusFile = folder / "status.json";
    if (!AtomicFile::write(configurationFile, configurationJson(*saved).dump(), 0600))
        return QStringLiteral("The tunnel's configuration could not be written in %1.").arg(q(folder.string()));
    writeStatus(identifier, TunnelStatus::connecting);
    watch(identifier);

    // A stop request left from an earlier run must not end this one.
    fs::remove(folder / "stop", ec);
    // The daemon runs from the installed copy, outside the application's
    // bundle: it is told which bundle's programs are the application's own.
    const QStringList command{QString::fromStdString(program.string()),
                              QStringLiteral("--application"),
                              QString::fromStdString(m_registry.applicationContents().parent_path().string()),
                              QStringLiteral("--configuration"),
                              QString::fromStdString(configurationFile.string()),
                              QStringLiteral("--status"),
                              QString::fromStdString(statusFile.string())};
    if (m_pkexec)
        return launchThroughPrompt(identifier, command);

    QProcess process;
    process.setProgram(command.first());
    process.setArguments(command.mid(1));
    process.setWorkingDirectory(QString::fromStdString(folder.string()));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 0) {
        const QString message = QStringLiteral("The extension could not be started: %1").arg(process.errorString());
        writeStatus(identifier, TunnelStatus::disconnected, message);
        check();
        return message;
    }
    m_launched[identifier] = pid;
    check();
    return std::nullopt;
}

std::optional<QString> TunnelPreferences::launchThroughPrompt(const std::string& identifier, const QStringList& command)
{
    if (m_pkexec->isEmpty()) {
        const QString message = QStringLiteral(
            "Capturing traffic needs administrator rights, but pkexec (polkit) is not installed.");
        writeStatus(identifier, TunnelStatus::disconnected, message);
        check();
        return message;
    }
    if (m_prompts.count(identifier))
        return std::nullopt; // the prompt for this tunnel is still open
    // The daemon goes to the background so that the prompt ends once it runs,
    // and hands back its process id.
    QStringList arguments = command;
    arguments.insert(1, QStringLiteral("--detach"));
    auto* prompt = new QProcess(this);
    prompt->setProgram(*m_pkexec);
    prompt->setArguments(arguments);
    prompt->setStandardInputFile(QProcess::nullDevice());
    m_prompts[identifier] = prompt;
    connect(prompt, &QProcess::finished, this, [this, identifier, prompt] { promptFinished(identifier, prompt); });
    connect(prompt, &QProcess::errorOccurred, this, [this, identifier, prompt](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            promptFinished(identifier, prompt);
    });
    prompt->start(QIODevice::ReadOnly);
    check();
    return std::nullopt;
}

void TunnelPreferences::promptFinished(const std::string& identifier, QProcess* prompt)
{
    if (auto it = m_prompts.find(identifier); it == m_prompts.end() || it->second != prompt)
        return;
    // A daemon that reported already speaks for itself.
    const bool daemonReported = report(identifier).pid.has_value();
    m_prompts.erase(identifier);
    prompt->deleteLater();

    const QString output = QString::fromUtf8(prompt->readAllStandardOutput()).trimmed();
    const QString errors = QString::fromUtf8(prompt->readAllStandardError()).trimmed();
    bool numeric = false;
    const qint64 pid = output.section(QLatin1Char('\n'), -1).toLongLong(&numeric);
    if (prompt->error() != QProcess::FailedToStart && prompt->exitStatus() == QProcess::NormalExit
        && prompt->exitCode() == 0 && numeric && pid > 0) {
        m_launched[identifier] = pid;
        check();
        return;
    }
    QString message;
    if (prompt->error() == QProcess::FailedToStart)
        message = QStringLiteral("The administrator prompt could not be shown: %1").arg(prompt->errorString());
    else if (prompt->exitCode() == PkexecAdminPrompt::dismissedStatus)
        message = QStringLiteral("The administrator prompt was dismissed, so traffic is not captured.");
    else if (prompt->exitCode() == PkexecAdminPrompt::notAuthorizedStatus)
        message = QStringLiteral("You are not allowed to capture traffic as an administrator.");
    else
        message = errors.isEmpty() ? QStringLiteral("The extension could not be started.") : errors;
    if (!daemonReported)
        writeStatus(identifier, TunnelStatus::disconnected, message);
    check();
}

void TunnelPreferences::stop(const std::string& identifier)
{
    const auto current = report(identifier);
    {
        // A daemon running as root cannot be signalled: it looks for this.
        std::error_code ec;
        if (fs::is_directory(tunnelFolder(identifier), ec))
            AtomicFile::write(tunnelFolder(identifier) / "stop", "");
    }
    if (current.pid && isDaemon(*current.pid, identifier)) {
        const qint64 pid = *current.pid;
        ::kill(pid_t(pid), SIGTERM);
        m_scheduler.cancel(m_stopTasks[identifier]);
        m_stopTasks[identifier] = m_scheduler.schedule(kStopGrace, [this, identifier, pid] {
            m_stopTasks.erase(identifier);
            if (!isDaemon(pid, identifier))
                return;
            if (::kill(pid_t(pid), SIGKILL) != 0)
                return; // a daemon with rights of its own stays until it reads the request
            writeStatus(identifier, TunnelStatus::disconnected,
                        QStringLiteral("The extension did not stop in time and was ended."));
            check();
        });
    } else {
        std::error_code ec;
        if (fs::is_directory(tunnelFolder(identifier), ec))
            writeStatus(identifier, TunnelStatus::disconnected, current.error);
    }
    check();
}

void TunnelPreferences::watch(const std::string& identifier)
{
    const QString folder = QString::fromStdString(tunnelFolder(identifier).string());
    if (!m_watcher.directories().contains(folder))
        m_watcher.addPath(folder);
    if (!m_known.count(identifier))
        m_known[identifier] = status(identifier);
}

void TunnelPreferences::check()
{
    bool changed = false;
    for (auto& [identifier, known] : m_known) {
        const auto now = report(identifier);
        if (now.status != known) {
            known = now.status;
            changed = true;
        }
        if (now.status == TunnelStatus::disconnected)
            m_launched.erase(identifier);
    }
    scheduleLivenessCheck();
    if (changed)
        emit statusDidChange();
}

void TunnelPreferences::scheduleLivenessCheck()
{
    if (m_livenessTask)
        return;
    bool running = false;
    for (const auto& [identifier, known] : m_known)
        running = running || known != TunnelStatus::disconnected;
    if (!running)
        return;
    // A daemon that dies leaves no word in its folder: look for it now and then.
    m_livenessTask = m_scheduler.schedule(kLivenessInterval, [this] {
        m_livenessTask = 0;
        check();
    });
}

} // namespace ovelix
