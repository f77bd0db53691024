#pragma once

#include "app/engine/AppsReport.h"
#include "app/engine/ControlRequest.h"
#include "app/engine/EngineState.h"
#include "app/engine/LogEntry.h"
#include "core/Scheduler.h"
#include "platform/bundle/Bundle.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QProcess;

namespace ovelix {

class LineBuffer;

// Keeps the filtering engine running as a child process of the application and
// speaks its control protocol. Lives on the main thread; `phase` and `state`
// are observable and notify only when their value changes. Nothing here
// reports an error to the caller: engine failures become the failed phase and
// control requests answer nothing (or an empty list).
class EngineController : public QObject {
    Q_OBJECT
public:
    class Phase {
    public:
        enum class Kind { Failed, Stopped, Starting, Running };

        static Phase failed(QString message) { return Phase(Kind::Failed, std::move(message)); }
        static Phase stopped() { return Phase(Kind::Stopped); }
        static Phase starting() { return Phase(Kind::Starting); }
        static Phase running() { return Phase(Kind::Running); }

        Kind kind() const { return m_kind; }
        // The text to show the user as given; empty unless failed.
        const QString& message() const { return m_message; }

        friend bool operator==(const Phase& a, const Phase& b);

    private:
        explicit Phase(Kind kind, QString message = {}) : m_kind(kind), m_message(std::move(message)) {}
        Kind m_kind;
        QString m_message;
    };

    static constexpr int kDefaultProxyPort = 18123;
    static constexpr std::chrono::milliseconds kRequestTimeout{10000};

    // The engine is `bundle`'s helper "node" running its resource "engine.cjs".
    // Delays (restarts, request time-outs) run on `scheduler`, which must
    // outlive the controller.
    EngineController(Bundle bundle, Scheduler& scheduler, QObject* parent = nullptr);
    ~EngineController() override;

    const Phase& phase() const { return m_phase; }
    const std::optional<EngineState>& state() const { return m_state; }

    // Set by the model before start().
    const QString& dataDirectory() const { return m_dataDirectory; }
    void setDataDirectory(const QString& path) { m_dataDirectory = path; }
    int proxyPort() const { return m_proxyPort; }
    void setProxyPort(int port) { m_proxyPort = port; }
    bool intentionalStop() const { return m_intentionalStop; }
    void setIntentionalStop(bool stop) { m_intentionalStop = stop; }

    // The last configuration document; re-sent after every ready event.
    const std::optional<QByteArray>& pendingConfig() const { return m_pendingConfig; }
    void setPendingConfig(std::optional<QByteArray> document) { m_pendingConfig = std::move(document); }

    // The control port of the last ready event; 0 while unknown (no request is sent).
    qint64 controlPort() const { return m_controlPort; }
    // Unexpected exits since the last ready event.
    int restarts() const { return m_restarts; }
    // The per-run secret the engine expects on every request. Never log or show it.
    const QString& token() const { return m_token; }
    // The running engine's process id, 0 when none runs.
    qint64 processId() const;

    // The silence after which a control request fails (10 s; tests shorten it).
    void setRequestTimeout(std::chrono::milliseconds timeout) { m_requestTimeout = timeout; }

    // Launches the engine unless it runs or no data directory is set.
    void start();
    // Stops the engine for good: no restart follows. The phase turns stopped
    // when the process has ended.
    void stop();

    using ReplyHandler = std::function<void(std::optional<QByteArray>)>;

    // Sends one control request; `done` gets the body of a 200 reply or
    // nothing, on the main thread, never before this returns. When `context`
    // is destroyed first, the request is cancelled.
    ControlRequest request(const QByteArray& method, const QString& path, std::optional<QByteArray> body,
                           QObject* context, ReplyHandler done);
    // Sends a request whose reply is the engine's state, and applies it.
    ControlRequest requestState(const QByteArray& method, const QString& path,
                                std::optional<QByteArray> body = std::nullopt);
    // Makes `reply` the state when it decodes and differs from the held one.
    void apply(const std::optional<QByteArray>& reply);
    // Sends the pending configuration ("PUT /config"), then "GET /state".
    void sync();

    ControlRequest fetchLog(qint64 after, QObject* context, std::function<void(QList<LogEntry>)> done);
    ControlRequest takePickedRules(QObject* context, std::function<void(QStringList)> done);
    ControlRequest appsReport(int days, QObject* context, std::function<void(std::optional<AppsReport>)> done);

signals:
    void phaseChanged();
    void stateChanged();

protected:
    // The steps the engine's output and exit drive; reachable by tests.
    void handleEvent(const std::optional<QString>& event, std::optional<qint64> controlPort,
                     const std::optional<QString>& code, const std::optional<QString>& error);
    void engineDidTerminate(const QProcess* ended);

private:
    void setPhase(Phase phase);
    void setState(std::optional<EngineState> state);
    void readOutput(QProcess* process, LineBuffer& lines);
    void handleLine(const QByteArray& line);
    void launchFailed(QProcess* process);
    void restartAfterDelay();
    QNetworkAccessManager* session();

    Bundle m_bundle;
    Scheduler& m_scheduler;
    Phase m_phase = Phase::stopped();
    std::optional<EngineState> m_state;
    QProcess* m_process = nullptr;
    qint64 m_controlPort = 0;
    QString m_token;
    int m_restarts = 0;
    bool m_intentionalStop = false;
    std::optional<QByteArray> m_pendingConfig;
    QString m_dataDirectory;
    int m_proxyPort = kDefaultProxyPort;
    QNetworkAccessManager* m_session = nullptr;
    Scheduler::TaskId m_restartTask = 0;
    std::chrono::milliseconds m_requestTimeout = kRequestTimeout;
};

} // namespace ovelix
