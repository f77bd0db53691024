#pragma once

#include "app/shell/EngineControl.h"
#include "app/shell/HalvonModelWorker.h"
#include "core/Scheduler.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <functional>

namespace ovelix {

// Sends the engine configuration: half a second after the last change, or on
// the next turn of the event loop when immediate. A newer push cancels the
// older one: a waiting push builds nothing, a push whose document is being
// built or whose request is in flight is dropped (its request aborted, its
// reply not applied). When the push runs, `prepare` takes what the document
// is made of, so it reflects the state at that moment; the builder it returns
// runs on the worker when one is given (a large rule set is megabytes of
// JSON), else at once.
class HalvonModelPush {
public:
    static constexpr std::chrono::milliseconds kDelay{500};
    using Builder = std::function<QByteArray()>;

    HalvonModelPush(Scheduler& scheduler, EngineControl& engine, std::function<Builder()> prepare,
                    HalvonModelWorker* worker = nullptr);
    ~HalvonModelPush();

    HalvonModelPush(const HalvonModelPush&) = delete;
    HalvonModelPush& operator=(const HalvonModelPush&) = delete;

    void schedule(bool immediate);

private:
    void run(std::uint64_t generation);
    void send(std::uint64_t generation, const QByteArray& document);
    void cancelPending();

    Scheduler& m_scheduler;
    EngineControl& m_engine;
    std::function<Builder()> m_prepare;
    HalvonModelWorker* m_worker;
    Scheduler::TaskId m_task = 0;
    EngineControl::Cancel m_cancelRequest;
    std::uint64_t m_generation = 0;
};

} // namespace ovelix
