/*
 * Follows one network reply until it finishes, falls silent for too long or is cancelled, and
 * hands the outcome to a callback. m_done doubles as the pending flag: deliver() and cancel() both
 * empty it first, so whichever comes second finds nothing to do. Both also end in deleteLater(),
 * so a call removes itself once it is settled.
 */
#include "app/engine/ControlRequest.h"

#include <QNetworkReply>

namespace ovelix {

ControlCall::ControlCall(Scheduler& scheduler, std::chrono::milliseconds inactivityTimeout, Done done, QObject* parent)
    : QObject(parent)
    , m_scheduler(scheduler)
    , m_timeout(inactivityTimeout)
    , m_done(std::move(done))
{
}

ControlCall::~ControlCall()
{
    m_scheduler.cancel(m_timer);
    if (m_reply) {
        // abort() emits finished at once; without the disconnect, replyFinished would run the
        // callback from inside the destructor.
        m_reply->disconnect(this);
        m_reply->abort();
        delete m_reply.data();
    }
}

void ControlCall::watch(QNetworkReply* reply)
{
    m_reply = reply;
    // Any sign of life from the engine restarts the silence timer.
    connect(reply, &QNetworkReply::metaDataChanged, this, &ControlCall::restartTimer);
    connect(reply, &QNetworkReply::readyRead, this, &ControlCall::restartTimer);
    connect(reply, &QNetworkReply::uploadProgress, this, &ControlCall::restartTimer);
    connect(reply, &QNetworkReply::finished, this, &ControlCall::replyFinished);
    restartTimer();
}

void ControlCall::failSoon()
{
    // Queued, so the caller holds its handle before the callback runs and can still cancel;
    // deliver() then finds m_done empty.
    QMetaObject::invokeMethod(this, [this] { deliver(std::nullopt); }, Qt::QueuedConnection);
}

void ControlCall::cancel()
{
    if (!m_done)
        return;
    m_done.reset();
    m_scheduler.cancel(m_timer);
    m_timer = 0;
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    deleteLater();
}

void ControlCall::restartTimer()
{
    if (!m_done)
        return;
    m_scheduler.cancel(m_timer);
    // Each signal replaces the task, so with a time-out of 10 s a reply with data at 8 s and 16 s
    // lives on until 26 s.
    m_timer = m_scheduler.schedule(m_timeout, [this] {
        m_timer = 0;
        // Aborting finishes the reply with an error, which delivers nothing.
        if (m_reply)
            m_reply->abort();
    });
}

void ControlCall::replyFinished()
{
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    if (!reply)
        return;
    reply->disconnect(this);
    std::optional<QByteArray> body;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An empty 200 reply delivers an empty array, not nothing; a 204 delivers nothing even though
    // it is no network error.
    if (reply->error() == QNetworkReply::NoError && status == 200)
        body = reply->readAll();
    reply->deleteLater();
    deliver(std::move(body));
}

void ControlCall::deliver(std::optional<QByteArray> result)
{
    if (!m_done)
        return;
    // The callback is moved out and m_done emptied before the call, so code inside it sees
    // isPending() as false and may call cancel() without effect.
    Done done = std::move(*m_done);
    m_done.reset();
    m_scheduler.cancel(m_timer);
    m_timer = 0;
    deleteLater();
    if (done)
        done(std::move(result));
}

} // namespace ovelix
