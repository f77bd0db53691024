#pragma once

#include "core/Scheduler.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkReply;

namespace ovelix {

// One control exchange with the engine, owned by the EngineController. It
// delivers the reply body (status 200) or nothing, exactly once, on the main
// thread, unless it is cancelled first. An exchange during which no data
// arrives for the inactivity time-out fails. Internal: callers hold a
// ControlRequest.
class ControlCall final : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(std::optional<QByteArray>)>;

    ControlCall(Scheduler& scheduler, std::chrono::milliseconds inactivityTimeout, Done done, QObject* parent);
    ~ControlCall() override;

    // Follows `reply` to its end.
    void watch(QNetworkReply* reply);
    // Delivers "nothing" on the next turn of the event loop; no exchange.
    void failSoon();
    // Aborts the exchange; the callback never runs.
    void cancel();

    bool isPending() const { return m_done.has_value(); }

private:
    void restartTimer();
    void replyFinished();
    void deliver(std::optional<QByteArray> result);

    Scheduler& m_scheduler;
    std::chrono::milliseconds m_timeout;
    std::optional<Done> m_done; // emptied once delivered or cancelled
    QPointer<QNetworkReply> m_reply;
    Scheduler::TaskId m_timer = 0;
};

// The caller's handle on a control request: cancel it when its answer is no
// longer wanted (a newer configuration push, a closed page). A cancelled
// request is aborted and its callback never runs. Copies share the request;
// dropping the handle does not cancel.
class ControlRequest {
public:
    ControlRequest() = default;
    explicit ControlRequest(ControlCall* call) : m_call(call) {}

    void cancel()
    {
        if (m_call)
            m_call->cancel();
    }
    // Sent (or about to fail) and neither answered nor cancelled yet.
    bool isPending() const { return m_call && m_call->isPending(); }

private:
    QPointer<ControlCall> m_call;
};

} // namespace ovelix
