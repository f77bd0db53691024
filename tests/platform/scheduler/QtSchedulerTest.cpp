/*
 * Checks that tasks with no delay run from the event loop in the order they were scheduled, and
 * that cancelling a task or destroying the scheduler keeps waiting tasks from running.
 */
#include "platform/scheduler/linux/QtScheduler.h"
#include "tests/support/QtTestApp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

TEST(QtScheduler, RunsDueTasksInOrderAndSkipsCancelledOnes)
{
    ovelix::test::qtApp();
    ovelix::QtScheduler scheduler;
    std::vector<int> ran;
    scheduler.schedule(0ms, [&] { ran.push_back(1); });
    const auto dropped = scheduler.schedule(0ms, [&] { ran.push_back(2); });
    scheduler.schedule(0ms, [&] { ran.push_back(3); });
    scheduler.cancel(dropped);
    // An id that belongs to no task must leave the waiting ones alone.
    scheduler.cancel(12345);
    EXPECT_TRUE(ovelix::test::waitFor([&] { return ran.size() == 2; }));
    // Gives a cancelled task that still fires time to show up in the list.
    QTest::qWait(10);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(QtScheduler, DestroyingTheSchedulerDropsWaitingTasks)
{
    ovelix::test::qtApp();
    bool ran = false;
    {
        ovelix::QtScheduler scheduler;
        scheduler.schedule(0ms, [&] { ran = true; });
    }
    QTest::qWait(20);
    EXPECT_FALSE(ran);
}
