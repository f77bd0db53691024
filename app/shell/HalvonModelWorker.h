#pragma once

#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ovelix {

// The model's heavy work away from the main thread: writing its two files
// and building the engine configuration (a large rule set is megabytes to
// encode and flush). Jobs run one after another in the order they were
// asked for, so a file's later content is never replaced by an earlier one.
// Each job has a key (the file it writes, say): a job asked for again before
// its earlier one began runs once, the newest, and only the newest job of a
// key has its `then` run, on the thread that asked, through its event loop.
// Without a thread of its own (tests) each job and its `then` run at once.
// Destroying it finishes every job still queued, so quitting loses no save.
class HalvonModelWorker {
public:
    using Work = std::function<void()>;

    explicit HalvonModelWorker(bool onAThreadOfItsOwn);
    ~HalvonModelWorker();

    HalvonModelWorker(const HalvonModelWorker&) = delete;
    HalvonModelWorker& operator=(const HalvonModelWorker&) = delete;

    void run(const std::string& key, Work work, Work then);
    // A job of the key was asked for and its `then` has not run yet.
    bool pending(const std::string& key) const;

private:
    struct Job {
        std::string key;
        std::uint64_t generation;
        Work work;
        Work then;
    };
    void loop();
    void finished(const std::string& key, std::uint64_t generation, const Work& then);

    // The asking thread's view: the newest job asked for, and the newest
    // whose `then` ran, per key.
    std::map<std::string, std::uint64_t> m_asked;
    std::map<std::string, std::uint64_t> m_told;
    std::uint64_t m_generation = 0;

    // Shared with the worker thread.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    std::map<std::string, std::uint64_t> m_newestQueued;
    bool m_stopping = false;

    // Receives the finished jobs on the asking thread; gone (with what it had
    // not yet received) only after the worker thread ended.
    std::unique_ptr<QObject> m_receiver;
    std::thread m_thread;
};

} // namespace ovelix
