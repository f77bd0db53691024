/*
 * Holds a refresh back with one flag until the event loop runs or flush() is called.
 */
#include "app/ui/common/QueuedRefresh.h"

namespace ovelix {

QueuedRefresh::QueuedRefresh(std::function<void()> refresh, QObject* parent)
    : QObject(parent), m_refresh(std::move(refresh))
{
}

void QueuedRefresh::request()
{
    if (m_pending)
        return;
    m_pending = true;
    QMetaObject::invokeMethod(this, &QueuedRefresh::flush, Qt::QueuedConnection);
}

void QueuedRefresh::flush()
{
    if (!m_pending)
        return;
    // Cleared first, so a request made inside the callback queues another run.
    m_pending = false;
    m_refresh();
}

} // namespace ovelix
