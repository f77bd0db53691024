/*
 * Carries each push through a timer, a document build and a request to the engine. A scheduled
 * push takes the current generation number along, and cancelPending raises that number, so a
 * callback of an older push finds a mismatch and goes no further.
 */
#include "app/shell/HalvonModelPush.h"

#include <utility>

namespace ovelix {

HalvonModelPush::HalvonModelPush(Scheduler& scheduler, EngineControl& engine, std::function<Builder()> prepare,
                                 HalvonModelWorker* worker)
    : m_scheduler(scheduler), m_engine(engine), m_prepare(std::move(prepare)), m_worker(worker)
{
}

HalvonModelPush::~HalvonModelPush()
{
    cancelPending();
}

void HalvonModelPush::cancelPending()
{
    // Raised even when no task or request is waiting: a document being built on the worker has no
    // handle to cancel, and only the changed number keeps it from being sent.
    ++m_generation;
    if (m_task) {
        m_scheduler.cancel(m_task);
        m_task = 0;
    }
    if (m_cancelRequest) {
        // Emptied before the call, so code reached from cancel() finds no request left to cancel a
        // second time.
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
    // This task has fired, so its id must not be cancelled later.
    m_task = 0;
    if (generation != m_generation)
        return;
    Builder build = m_prepare();
    if (!m_worker) {
        send(generation, build());
        return;
    }
    // Shared by the two callbacks: the worker fills it, then the asking thread reads it.
    auto document = std::make_shared<QByteArray>();
    m_worker->run(
        "engine configuration", [build = std::move(build), document] { *document = build(); },
        [this, generation, document] {
            if (generation == m_generation)
                send(generation, *document);
        });
}

void HalvonModelPush::send(std::uint64_t generation, const QByteArray& document)
{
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
