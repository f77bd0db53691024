#include "app/shell/HalvonModelPush.h"

#include <utility>

namespace ovelix {

HalvonModelPush::HalvonModelPush(Scheduler& scheduler, EngineControl& engine, std::function<QByteArray()> build)
    : m_scheduler(scheduler), m_engine(engine), m_build(std::move(build))
{
}

HalvonModelPush::~HalvonModelPush()
{
    cancelPending();
}

void HalvonModelPush::cancelPending()
{
    ++m_generation;
    if (m_task) {
        m_scheduler.cancel(m_task);
        m_task = 0;
    }
    if (m_cancelRequest) {
        auto cancel = std::move(m_cancelRequest);
        m_cancelRequest = nullptr;
        cancel();
    }
}

void HalvonModelPush::schedule(bool immediate)
{
    cancelPending();
    const std::uint64_t generation = m_generation;
    m_task = m_scheduler.schedule(immediate ? std::chrono::milliseconds(0) : kDelay,
                                  [this, generation] { run(generation); });
}

void HalvonModelPush::run(std::uint64_t generation)
{
    m_task = 0;
    if (generation != m_generation)
        return;
    const QByteArray document = m_build();
    // Kept by the controller whether or not this send reaches the engine: it
    // goes out again after the engine's next ready event.
    m_engine.setPendingConfig(document);
    m_cancelRequest = m_engine.request("PUT", QStringLiteral("/config"), document,
                                       [this, generation](std::optional<QByteArray> reply) {
                                           if (generation != m_generation)
                                               return;
                                           m_cancelRequest = nullptr;
                                           m_engine.apply(reply);
                                       });
}

} // namespace ovelix
