/*
 * Checks the order in which a keyed job worker runs its jobs, the thread they run on and which
 * follow-ups get through. Disk makes jobs that block while held is set, so a test can queue more
 * work behind a running job and then let go with release(). Jobs and test share Disk's fields
 * under its mutex. Each Disk is declared before its worker, because the jobs keep a pointer to it.
 */
#include "app/shell/HalvonModelWorker.h"

#include "tests/support/QtTestApp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

// A disk that can hold the writes until the test lets them go, and notes each
// write and the thread it ran on. The waits are bounded only against a hang.
struct Disk {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> written; // "file=content", in the order written
    std::set<std::thread::id> threads;
    int entered = 0;
    bool held = false;

    HalvonModelWorker::Work write(std::string file, std::string content)
    {
        return [this, file, content] {
            std::unique_lock lock(mutex);
            ++entered;
            changed.notify_all();
            // Waiting gives the mutex up, so the test can read entered and queue more work while
            // this job is stuck. After a timeout the write goes ahead anyway.
            changed.wait_for(lock, 60s, [this] { return !held; });
            written.push_back(file + "=" + content);
            threads.insert(std::this_thread::get_id());
            changed.notify_all();
        };
    }
    // done runs with the mutex held, so it may read the fields directly but must not lock again. A
    // timeout isn't reported; the checks that follow have to notice it.
    void waitUntil(const std::function<bool()>& done)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 60s, done);
    }
    void hold()
    {
        std::lock_guard lock(mutex);
        held = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        changed.notify_all();
    }
};

TEST(HalvonModelWorker, RunsInOrderOffTheAskingThreadAndOnlyTheNewestJobOfAKeyThatWaited)
{
    test::qtApp();
    Disk disk;
    std::vector<std::string> told;
    auto note = [&](std::string what) { return [&told, what] { told.push_back(what); }; };
    {
        HalvonModelWorker worker(true);
        disk.hold();
        worker.run("a", disk.write("a", "1"), note("a1"));
        // Without this wait the second "a" job could replace the first while that is still queued,
        // and a=1 would be missing.
        disk.waitUntil([&] { return disk.entered == 1; }); // the first job is under way
        worker.run("a", disk.write("a", "2"), note("a2"));
        worker.run("a", disk.write("a", "3"), note("a3"));
        worker.run("b", disk.write("b", "1"), note("b1"));
        // Replaces a2 and a3 but runs after b1, which was queued before it: a=1, b=1, a=4.
        worker.run("a", disk.write("a", "4"), note("a4"));
        EXPECT_TRUE(worker.pending("a"));
        EXPECT_TRUE(worker.pending("b"));
        disk.release();
        disk.waitUntil([&] { return disk.written.size() == 3; });
        EXPECT_EQ(disk.written, (std::vector<std::string>{"a=1", "b=1", "a=4"}));
        EXPECT_TRUE(told.empty()) << "what follows a job runs through the asking thread's event loop";

        // Bounded only against a hang: the last outcome is posted once its job returned.
        ASSERT_TRUE(test::waitFor([&] { return told.size() >= 2; }, 60000));
        // Delivers anything still posted, so an unwanted third follow-up would show up in told.
        QCoreApplication::sendPostedEvents();
        // The first job of "a" was outdated by the time it ended.
        EXPECT_EQ(told, (std::vector<std::string>{"b1", "a4"}));
        EXPECT_FALSE(worker.pending("a"));
        EXPECT_FALSE(worker.pending("b"));
    }
    EXPECT_EQ(disk.threads.count(std::this_thread::get_id()), 0u);
}

TEST(HalvonModelWorker, GoingAwayFinishesTheJobsStillQueued)
{
    test::qtApp();
    Disk disk;
    {
        HalvonModelWorker worker(true);
        disk.hold();
        worker.run("a", disk.write("a", "1"), {});
        disk.waitUntil([&] { return disk.entered == 1; });
        worker.run("b", disk.write("b", "1"), {});
        worker.run("a", disk.write("a", "2"), {});
        // Must come before the scope ends: the worker finishes its queue as it goes away, and a
        // held job would stall that for 60 s.
        disk.release();
    }
    EXPECT_EQ(disk.written, (std::vector<std::string>{"a=1", "b=1", "a=2"}));
}

TEST(HalvonModelWorker, WithoutAThreadEachJobAndWhatFollowsItRunAtOnce)
{
    Disk disk;
    HalvonModelWorker worker(false);
    bool told = false;
    // held is false here, so the write doesn't wait; with a single thread nobody else could
    // release it.
    worker.run("a", disk.write("a", "1"), [&] { told = true; });
    EXPECT_TRUE(told);
    EXPECT_EQ(disk.written, std::vector<std::string>{"a=1"});
    EXPECT_EQ(disk.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_FALSE(worker.pending("a"));
}

} // namespace
