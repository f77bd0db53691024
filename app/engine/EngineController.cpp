/*
 * Launches the engine, follows its output and exits, and sends it HTTP requests on the loopback
 * address. Output runs from readOutput through handleLine to handleEvent, where a ready event
 * supplies the control port and starts sync(). An exit reaches engineDidTerminate, which either
 * settles the phase or schedules another start(). m_intentionalStop decides between the two, and a
 * control port of 0 makes requests fail without touching the network.
 */
#include "app/engine/EngineController.h"

#include "app/engine/EngineJson.h"
#include "app/engine/EngineReplies.h"
#include "app/engine/LineBuffer.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>
#include <QUuid>

#include <memory>

#include <unistd.h>

namespace ovelix {

namespace {

const char kMissingMessage[] = "The filtering engine is missing from the app bundle.";
const char kStoppedMessage[] = "The filtering engine stopped unexpectedly.";
const char kCouldNotStartMessage[] = "The engine could not start.";
// The exit that brings the count to this number is not followed by a restart.
constexpr int kMaxExitsInARow = 5;
constexpr std::chrono::milliseconds kStopGrace{2000};

// Two random UUIDs in their 36-character upper-case form, 72 characters.
QString makeToken()
{
    const auto one = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); };
    return one() + one();
}

QString toQString(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// The isFile() test is needed because access() with X_OK also succeeds for a directory that may be
// searched.
bool isExecutableFile(const std::filesystem::path& path)
{
    const QFileInfo info(toQString(path));
    return info.isFile() && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

// The message counts only between two failed phases, so a failure with a new text is a change that
// setPhase announces.
bool operator==(const EngineController::Phase& a, const EngineController::Phase& b)
{
    if (a.m_kind != b.m_kind)
        return false;
    return a.m_kind != EngineController::Phase::Kind::Failed || enginejson::sameText(a.m_message, b.m_message);
}

// The token is made once here, so every relaunch by this controller hands the engine the same one.
EngineController::EngineController(Bundle bundle, Scheduler& scheduler, QObject* parent)
    : QObject(parent)
    , m_bundle(std::move(bundle))
    , m_scheduler(scheduler)
    , m_token(makeToken())
{
}

EngineController::~EngineController()
{
    // A restart task left in the scheduler would call start() on a destroyed controller.
    m_scheduler.cancel(m_restartTask);
    // Requests go before their session, silently.
    const auto calls = findChildren<ControlCall*>(Qt::FindDirectChildrenOnly);
    for (ControlCall* call : calls)
        delete call;
    // The replies belong to the session, so it may go only after the calls that still point to
    // them have been deleted above.
    delete m_session;
    if (m_process) {
        // The same road as stop(), but we cannot wait for the exit callback:
        // give the engine a moment to end on its own, then QProcess kills it.
        m_process->disconnect(this);
        m_process->closeWriteChannel();
        m_process->terminate();
        // This blocks the thread for at most two seconds and returns as soon as the process has
        // ended.
        m_process->waitForFinished(int(kStopGrace.count()));
        delete m_process;
    }
}

qint64 EngineController::processId() const
{
    return m_process ? m_process->processId() : 0;
}

void EngineController::setPhase(Phase phase)
{
    // An equal phase is stored without a signal. Going from starting to starting, as a relaunch
    // does, therefore notifies nobody.
    if (phase == m_phase) {
        m_phase = std::move(phase);
        return;
    }
    m_phase = std::move(phase);
    emit phaseChanged();
}

void EngineController::setState(std::optional<EngineState> state)
{
    // Compared before the move, which overwrites the old value. Two empty states are the same, so
    // an exit before the first state arrived emits nothing.
    const bool same = state.has_value() == m_state.has_value() && (!state || *state == *m_state);
    m_state = std::move(state);
    if (!same)
        emit stateChanged();
}

// ---- the process -------------------------------------------------------------

void EngineController::start()
{
    // A process that was told to stop still counts until its exit has been handled, so a start
    // before then does nothing.
    if (m_process || m_dataDirectory.isEmpty())
        return;
    const auto script = m_bundle.resource("engine", "cjs");
    const auto program = m_bundle.helper("node");
    if (!script || !program || !isExecutableFile(*program)) {
        setPhase(Phase::failed(QString::fromLatin1(kMissingMessage)));
        return;
    }
    setPhase(Phase::starting());

    // Built from scratch rather than copied from the app's environment: a variable the engine
    // comes to need must be added here.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("OVELIX_DATA_DIR"), m_dataDirectory);
    environment.insert(QStringLiteral("OVELIX_TOKEN"), m_token);
    environment.insert(QStringLiteral("OVELIX_PROXY_PORT"), QString::number(m_proxyPort));
    environment.insert(QStringLiteral("HOME"), QDir::homePath());
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));

    auto* process = new QProcess(this);
    process->setProgram(toQString(*program));
    process->setArguments({toQString(*script)});
    process->setProcessEnvironment(environment);
    // Standard output carries the events as lines of JSON. Separate channels keep error text out
    // of them, and the null device discards that text instead of letting it pile up unread.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setStandardErrorFile(QProcess::nullDevice());

    // Each launch reads through its own buffer, so a line cut short by an
    // exit never joins the next run's output.
    auto lines = std::make_shared<LineBuffer>();
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process, lines] { readOutput(process, *lines); });
    // The last output must be read before the exit is handled. It may hold a failed event, which
    // sets m_intentionalStop; in the other order engineDidTerminate would schedule a restart
    // first.
    connect(process, &QProcess::finished, this, [this, process, lines] {
        readOutput(process, *lines);
        engineDidTerminate(process);
    });
    // A process that never started emits no finished signal, so this is the only notice of it.
    // Other errors are passed over here because a crash also arrives through finished.
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            launchFailed(process);
    });

    // Set before start(), which may report a failure at once: launchFailed ignores a process that
    // is not m_process.
    m_process = process;
    // Read-write: standard input is a pipe we never write, so the engine sees
    // it end when we stop or die.
    process->start(QIODevice::ReadWrite);
}

// Ends in the failed phase without a restart, unlike an exit after a successful launch.
// deleteLater() is used because this runs inside a signal of the process, and it also keeps
// errorString() readable below.
void EngineController::launchFailed(QProcess* process)
{
    if (m_process != process)
        return;
    m_process = nullptr;
    process->disconnect(this);
    process->deleteLater();
    setPhase(Phase::failed(process->errorString()));
}

void EngineController::readOutput(QProcess* process, LineBuffer& lines)
{
    const QByteArray bytes = process->readAllStandardOutput();
    if (bytes.isEmpty())
        return;
    for (const QByteArray& line : lines.takeLines(bytes))
        handleLine(line);
}

// Lines that are not a JSON object are skipped. A text field that is missing or of another type
// becomes nothing, so {"event":"ready"} alone still arrives as a ready event, with no port.
void EngineController::handleLine(const QByteArray& line)
{
    const auto json = enginejson::parse(line);
    if (!json || !json->is_object())
        return;
    const auto text = [&](const char* key) -> std::optional<QString> {
        const auto it = json->find(key);
        if (it == json->end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get_ref<const std::string&>());
    };
    std::optional<qint64> port;
    if (const auto it = json->find("controlPort"); it != json->end())
        port = enginejson::integer(*it);
    handleEvent(text("event"), port, text("code"), text("error"));
}

void EngineController::handleEvent(const std::optional<QString>& event, std::optional<qint64> controlPort,
                                   const std::optional<QString>& code, const std::optional<QString>& error)
{
    // The port has to be stored before sync(), whose requests read it. A ready event without a
    // port stores 0, and those requests then fail. Reaching this point also forgives earlier exits
    // by clearing m_restarts.
    if (event == QLatin1String("ready")) {
        m_controlPort = controlPort.value_or(0);
        setPhase(Phase::running());
        m_restarts = 0;
        sync();
    } else if (event == QLatin1String("failed")) {
        QString message;
        // The code wins over the engine's own text, and the message names the port this controller
        // passed to it.
        if (code == QLatin1String("EADDRINUSE"))
            message = QStringLiteral("Port %1 is already in use by another program.").arg(m_proxyPort);
        else if (error)
            message = *error;
        else
            message = QString::fromLatin1(kCouldNotStartMessage);
        setPhase(Phase::failed(message));
        // The engine said it cannot run, so the exit that follows must not lead to a restart.
        m_intentionalStop = true;
    }
}

// Handles the exit of the current process only. The port and the state go first, so listeners to
// the phase change below already find no engine to talk to.
void EngineController::engineDidTerminate(const QProcess* ended)
{
    if (!m_process || m_process != ended)
        return;
    m_process->disconnect(this);
    m_process->deleteLater();
    m_process = nullptr;
    m_controlPort = 0;
    setState(std::nullopt);

    if (m_intentionalStop) {
        // A failed phase is left alone, so the message set by handleEvent survives the exit.
        if (m_phase.kind() == Phase::Kind::Starting || m_phase.kind() == Phase::Kind::Running)
            setPhase(Phase::stopped());
        return;
    }
    // With a limit of 5, exits one to four are followed by waits of 1, 2, 3 and 4 seconds, and the
    // fifth gives the failed phase. Only a ready event sets the count back to 0; start() does not.
    ++m_restarts;
    if (m_restarts < kMaxExitsInARow) {
        setPhase(Phase::starting());
        restartAfterDelay();
    } else {
        setPhase(Phase::failed(QString::fromLatin1(kStoppedMessage)));
    }
}

void EngineController::restartAfterDelay()
{
    m_scheduler.cancel(m_restartTask);
    m_restartTask = m_scheduler.schedule(std::chrono::seconds(m_restarts), [this] {
        // The task has run, so its id is cleared; stop() takes a non-zero id to mean that a
        // relaunch is still waiting.
        m_restartTask = 0;
        // A stop (or an engine that reported it cannot start) during the wait
        // means the user no longer wants this engine.
        if (m_intentionalStop)
            return;
        start();
    });
}

void EngineController::stop()
{
    m_intentionalStop = true;
    if (m_restartTask) {
        // Between an exit and its relaunch no process is left to report its
        // end, so the stop takes effect now.
        m_scheduler.cancel(m_restartTask);
        m_restartTask = 0;
        // start() may have been called during the wait, and then a process exists whose exit will
        // settle the phase. A failed phase is kept too.
        if (!m_process && m_phase.kind() == Phase::Kind::Starting)
            setPhase(Phase::stopped());
    }
    if (m_process) {
        // The engine gets both signs, the end of its standard input and the terminate request. The
        // phase stays as it is until engineDidTerminate runs.
        m_process->closeWriteChannel();
        m_process->terminate();
    }
}

// ---- control requests -----------------------------------------------------------

QNetworkAccessManager* EngineController::session()
{
    if (!m_session) {
        m_session = new QNetworkAccessManager(this);
        // Control requests go straight to the loopback port, never through a
        // proxy (the system proxy may well point at the engine itself).
        m_session->setProxy(QNetworkProxy::NoProxy);
        // The token must not follow a redirect elsewhere; the engine never redirects.
        m_session->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        m_session->setStrictTransportSecurityEnabled(false);
    }
    return m_session;
}

ControlRequest EngineController::request(const QByteArray& method, const QString& path,
                                         std::optional<QByteArray> body, QObject* context, ReplyHandler done)
{
    // Being a child of the controller is what lets the destructor find this call.
    auto* call = new ControlCall(m_scheduler, m_requestTimeout, std::move(done), this);
    if (context)
        connect(context, &QObject::destroyed, call, &ControlCall::cancel);

    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(m_controlPort) + path, QUrl::StrictMode);
    // The path is appended directly to the port, so the leading slash matters: with port 5000, the
    // path "1/state" would address port 50001. A refused request still answers through failSoon(),
    // after this method has returned.
    if (m_controlPort == 0 || !url.isValid() || !path.startsWith(QLatin1Char('/'))) {
        call->failSoon();
        return ControlRequest(call);
    }
    QNetworkRequest request(url);
    request.setRawHeader("x-ovelix-token", m_token.toLatin1());
    QNetworkReply* reply = nullptr;
    // An absent body and an empty one differ: an empty array is still passed on as a body, and a
    // GET with a body goes through sendCustomRequest.
    if (method == "GET" && !body)
        reply = session()->get(request);
    else if (body)
        reply = session()->sendCustomRequest(request, method, *body);
    else
        reply = session()->sendCustomRequest(request, method);
    call->watch(reply);
    return ControlRequest(call);
}

// The controller is its own context here, and the returned handle may be dropped, since the reply
// reaches apply() either way.
ControlRequest EngineController::requestState(const QByteArray& method, const QString& path,
                                              std::optional<QByteArray> body)
{
    return request(method, path, std::move(body), this, [this](std::optional<QByteArray> reply) { apply(reply); });
}

// A missing or undecodable reply leaves the held state in place, so one failed request does not
// blank it; an exit of the engine does.
void EngineController::apply(const std::optional<QByteArray>& reply)
{
    if (!reply)
        return;
    auto state = EngineState::decode(*reply);
    if (!state)
        return;
    setState(std::move(state));
}

void EngineController::sync()
{
    if (!m_pendingConfig) {
        requestState("GET", QStringLiteral("/state"));
        return;
    }
    // The state is asked for after the configuration's reply, whatever it was.
    request("PUT", QStringLiteral("/config"), m_pendingConfig, this, [this](std::optional<QByteArray> reply) {
        // The reply to the configuration is itself read as a state, so listeners may be notified
        // here and again after the second request.
        apply(reply);
        requestState("GET", QStringLiteral("/state"));
    });
}

// A failed request, an undecodable reply and an empty log all give an empty list, so the caller
// cannot tell them apart. After a cancel, done is not called at all.
ControlRequest EngineController::fetchLog(qint64 after, QObject* context, std::function<void(QList<LogEntry>)> done)
{
    return request("GET", QStringLiteral("/log?after=%1").arg(after), std::nullopt, context,
                   [done = std::move(done)](std::optional<QByteArray> reply) {
                       std::optional<LogReply> decoded;
                       if (reply)
                           decoded = LogReply::decode(*reply);
                       done(decoded ? std::move(decoded->entries) : QList<LogEntry>{});
                   });
}

// A POST without a body. As in fetchLog, failure looks like an empty list.
ControlRequest EngineController::takePickedRules(QObject* context, std::function<void(QStringList)> done)
{
    return request("POST", QStringLiteral("/picker/take"), std::nullopt, context,
                   [done = std::move(done)](std::optional<QByteArray> reply) {
                       std::optional<PickedRulesReply> decoded;
                       if (reply)
                           decoded = PickedRulesReply::decode(*reply);
                       done(decoded ? std::move(decoded->rules) : QStringList{});
                   });
}

// Unlike the two lists above, failure stays visible: done gets nothing for a failed or undecodable
// reply, but a report with an empty apps list when there was no activity to show.
ControlRequest EngineController::appsReport(int days, QObject* context,
                                            std::function<void(std::optional<AppsReport>)> done)
{
    return request("GET", QStringLiteral("/apps/history?days=%1").arg(days), std::nullopt, context,
                   [done = std::move(done)](std::optional<QByteArray> reply) {
                       done(reply ? AppsReport::decode(*reply) : std::nullopt);
                   });
}

} // namespace ovelix
