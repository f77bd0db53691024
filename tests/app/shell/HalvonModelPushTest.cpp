/*
 * Checks how configuration pushes are delayed, merged, sent and answered, using a virtual clock
 * and a fake engine that records its calls. A scheduled push waits half a second or, when
 * immediate, until the next turn; then the document is built, sent as PUT /config, and the reply
 * is handed back to the engine. A newer schedule replaces a waiting push and cancels one in
 * flight. Time moves only when a test advances it or runs what is due.
 */
#include "app/shell/HalvonModelPush.h"

#include "tests/app/shell/FakeEngineControl.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

struct PushFixture : ::testing::Test {
    test::VirtualTime time;
    test::FakeEngineControl engine;
    int builds = 0;
    QByteArray document = "doc-0";
    // Building has two steps: the outer function counts and copies the document as it is now, and
    // the function it returns yields that copy. Declared last, push is destroyed before the clock
    // and engine it refers to.
    HalvonModelPush push{time, engine, [this] {
                             ++builds;
                             return [document = document] { return document; };
                         }};
};

TEST_F(PushFixture, ABurstOfEditsSendsOnePutHalfASecondAfterTheLast)
{
    push.schedule(false);
    time.advance(100ms);
    push.schedule(false);
    time.advance(200ms);
    document = "doc-3";
    push.schedule(false); // 0.3 s after the first
    // The last edit came at 300 ms, so the push is due at 800 ms; this stops at 799 ms.
    time.advance(499ms);
    EXPECT_EQ(builds, 0);
    EXPECT_TRUE(engine.calls.empty());
    time.advance(1ms);
    EXPECT_EQ(builds, 1);
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0]->method, "PUT");
    EXPECT_EQ(engine.calls[0]->path, "/config");
    EXPECT_EQ(engine.calls[0]->body, QByteArray("doc-3"));
    EXPECT_EQ(engine.pendingConfig, QByteArray("doc-3"));

    test::FakeEngineControl::answer(*engine.calls[0], QByteArray("state"));
    ASSERT_EQ(engine.applied.size(), 1u);
    EXPECT_EQ(engine.applied[0], QByteArray("state"));
}

TEST_F(PushFixture, TheDocumentIsBuiltWhenThePushRuns)
{
    push.schedule(false);
    document = "later";
    time.advance(500ms);
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0]->body, QByteArray("later"));
}

TEST_F(PushFixture, AnImmediatePushOvertakesAWaitingOne)
{
    push.schedule(false);
    time.advance(100ms);
    push.schedule(true);
    time.runDue();
    EXPECT_EQ(builds, 1);
    ASSERT_EQ(engine.calls.size(), 1u);
    time.advance(2s);
    EXPECT_EQ(builds, 1); // the debounced one was cancelled and built nothing
    EXPECT_EQ(engine.calls.size(), 1u);
}

TEST_F(PushFixture, AnImmediatePushRunsOnTheNextTurnNotInsideTheCaller)
{
    push.schedule(true);
    EXPECT_EQ(builds, 0);
    time.runDue();
    EXPECT_EQ(builds, 1);
}

TEST_F(PushFixture, ANewerPushLeavesTheInFlightReplyUnapplied)
{
    push.schedule(true);
    time.runDue();
    ASSERT_EQ(engine.calls.size(), 1u);
    push.schedule(false);
    // Scheduling alone cancels the request in flight, half a second before its replacement is
    // sent.
    EXPECT_TRUE(engine.calls[0]->cancelled);
    // Even a reply that slipped through the cancellation is not applied.
    engine.calls[0]->done(QByteArray("old"));
    EXPECT_TRUE(engine.applied.empty());

    time.advance(500ms);
    ASSERT_EQ(engine.calls.size(), 2u);
    test::FakeEngineControl::answer(*engine.calls[1], QByteArray("new"));
    ASSERT_EQ(engine.applied.size(), 1u);
    EXPECT_EQ(engine.applied[0], QByteArray("new"));
}

TEST_F(PushFixture, NoReplyIsHandedOnAsNothing)
{
    push.schedule(true);
    time.runDue();
    test::FakeEngineControl::answer(*engine.calls[0], std::nullopt);
    ASSERT_EQ(engine.applied.size(), 1u);
    // A missing reply still reaches the engine, as an empty optional, so a failed push is not
    // mistaken for one that is still waiting.
    EXPECT_FALSE(engine.applied[0]);
    // A later push does not cancel a finished request.
    push.schedule(true);
    EXPECT_FALSE(engine.calls[0]->cancelled);
}

} // namespace
