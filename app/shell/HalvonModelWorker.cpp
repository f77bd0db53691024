#include "app/shell/HalvonModelWorker.h"

#include <QMetaObject>

#include <utility>

namespace ovelix {

HalvonModelWorker::HalvonModelWorker(bool onAThreadOfItsOwn)
    : m_receiver(std::make_unique<QObject>())
{
    if (onAThreadOfItsOwn)
        m_thread = std::thread([this] { loop(); });
}

HalvonModelWorker::~HalvonModelWorker()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void HalvonModelWorker::run(const std::string& key, Work work, Work then)
{
    const std::uint64_t generation = ++m_generation;
    m_asked[key] = generation;
    if (!m_thread.joinable()) {
        work();
        finished(key, generation, then);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_newestQueued[key] = generation;
        m_queue.push_back(Job{key, generation, std::move(work), std::move(then)});
    }
    m_wake.notify_one();
}

bool HalvonModelWorker::pending(const std::string& key) const
{
    const auto asked = m_asked.find(key);
    if (asked == m_asked.end())
        return false;
    const auto told = m_told.find(key);
    return told == m_told.end() || told->second != asked->second;
}

void HalvonModelWorker::loop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            // Stopping waits for the queue to empty: what was asked for is done.
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            // A newer job of the same key waits further back: only that one runs.
            if (m_newestQueued[job.key] != job.generation)
                continue;
        }
        job.work();
        QMetaObject::invokeMethod(
            m_receiver.get(),
            [this, key = std::move(job.key), generation = job.generation, then = std::move(job.then)] {
                finished(key, generation, then);
            },
            Qt::QueuedConnection);
    }
}

void HalvonModelWorker::finished(const std::string& key, std::uint64_t generation, const Work& then)
{
    // A newer job of the key was asked for meanwhile; its outcome is the one that counts.
    if (m_asked[key] != generation)
        return;
    m_told[key] = generation;
    if (then)
        then();
}

} // namespace ovelix
