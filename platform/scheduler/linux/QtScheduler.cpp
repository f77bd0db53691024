#include "platform/scheduler/linux/QtScheduler.h"

namespace ovelix {

QtScheduler::QtScheduler(QObject* parent)
    : QObject(parent)
{
}

QtScheduler::~QtScheduler() = default; // timers are children and go with us

Scheduler::TaskId QtScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> task)
{
    const TaskId id = m_next++;
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, [this, id, task = std::move(task)]() {
        auto it = m_timers.find(id);
        if (it == m_timers.end())
            return;
        it->second->deleteLater();
        m_timers.erase(it);
        task();
    });
    m_timers.emplace(id, timer);
    timer->start(delay.count() < 0 ? std::chrono::milliseconds(0) : delay);
    return id;
}

void QtScheduler::cancel(TaskId id)
{
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    it->second->stop();
    it->second->deleteLater();
    m_timers.erase(it);
}

} // namespace ovelix
