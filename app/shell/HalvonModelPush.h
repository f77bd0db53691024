#pragma once

#include "app/shell/EngineControl.h"
#include "core/Scheduler.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <functional>

namespace ovelix {

// Sends the engine configuration: half a second after the last change, or on
// the next turn of the event loop when immediate. A newer push cancels the
// older one: a waiting push builds nothing, a push whose request is in
// flight has it aborted and its reply is not applied. The document is built
// when the push runs, so it reflects the state at that moment.
class HalvonModelPush {
public:
    static constexpr std::chrono::milliseconds kDelay{500};

    HalvonModelPush(Scheduler& scheduler, EngineControl& engine, std::function<QByteArray()> build);
    ~HalvonModelPush();

    HalvonModelPush(const HalvonModelPush&) = delete;
    HalvonModelPush& operator=(const HalvonModelPush&) = delete;

    void schedule(bool immediate);

private:
    void run(std::uint64_t generation);
    void cancelPending();

    Scheduler& m_scheduler;
    EngineControl& m_engine;
    std::function<QByteArray()> m_build;
    Scheduler::TaskId m_task = 0;
    EngineControl::Cancel m_cancelRequest;
    std::uint64_t m_generation = 0;
};

} // namespace ovelix
