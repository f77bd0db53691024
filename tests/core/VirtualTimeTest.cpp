/*
 * Checks that the simulated clock runs tasks by deadline, then by order of scheduling, and only
 * when advance reaches them.
 */
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using ovelix::test::VirtualTime;

TEST(VirtualTime, RunsTasksInDeadlineThenSchedulingOrder)
{
    VirtualTime time;
    std::vector<std::string> ran;
    time.schedule(2s, [&] { ran.push_back("b"); });
    time.schedule(1s, [&] { ran.push_back("a"); });
    time.schedule(2s, [&] { ran.push_back("c"); });
    // At 1999 ms only a is due; one more millisecond reaches the 2 s deadline exactly, which is
    // enough.
    time.advance(1999ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
    time.advance(1ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(VirtualTime, CancelledTaskNeverRunsAndNestedTasksFallDue)
{
    VirtualTime time;
    int ran = 0;
    const auto id = time.schedule(500ms, [&] { ++ran; });
    time.cancel(id);
    time.cancel(0);
    // The inner task is scheduled at 100 ms and due at 200 ms, within the same advance.
    time.schedule(100ms, [&] { time.schedule(100ms, [&] { ran += 10; }); });
    const auto start = time.now();
    time.advance(300ms);
    EXPECT_EQ(ran, 10);
    EXPECT_EQ(time.now() - start, 300ms);
    EXPECT_EQ(time.pendingCount(), 0u);
}
