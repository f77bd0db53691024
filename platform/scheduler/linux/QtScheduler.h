#pragma once

#include "core/Scheduler.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <map>

namespace ovelix {

// Scheduler on the Qt event loop of the thread that creates it. Destroying the
// scheduler drops every task that has not run.
class QtScheduler final : public QObject, public Scheduler {
    Q_OBJECT
public:
    explicit QtScheduler(QObject* parent = nullptr);
    ~QtScheduler() override;

    TaskId schedule(std::chrono::milliseconds delay, std::function<void()> task) override;
    void cancel(TaskId id) override;

private:
    TaskId m_next = 1;
    std::map<TaskId, QTimer*> m_timers;
};

} // namespace ovelix
