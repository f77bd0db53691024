/*
 * Runs an EngineController against the engine in the built bundle, with real processes, ports and
 * signals but a clock that moves only when a test advances it. The fixture gives each test a new
 * controller on a temporary data directory; a test sets the proxy port, calls start() and then
 * waits for a phase, state or process id to appear. Teardown destroys the controller and checks
 * that the process it last held is gone.
 */
#include "app/engine/EngineController.h"

#include "tests/app/engine/EngineTestSupport.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

using namespace std::chrono_literals;
using ovelix::Bundle;
using ovelix::EngineController;
using ovelix::test::TempDir;
using ovelix::test::VirtualTime;
using ovelix::test::waitFor;
using Phase = EngineController::Phase;

namespace {

bool alive(qint64 pid)
{
    // Signal 0 delivers nothing and only checks that the process can be signalled. The pid > 0
    // guard matters because kill(0, 0) addresses the caller's own process group and would succeed,
    // so a processId() of 0 counts as not alive. An exited child that nobody has reaped still
    // counts as alive.
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// A port nobody listens on right now.
using ovelix::test::freePort;

class EngineEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ovelix::test::qtApp();
        const Bundle bundle{std::filesystem::path(OVELIX_CONTENTS_DIR)};
        if (!bundle.resource("engine", "cjs") || !bundle.helper("node"))
            GTEST_SKIP() << "the bundle in " << OVELIX_CONTENTS_DIR << " holds no engine; build target ovelix_engine";
        controller = std::make_unique<EngineController>(bundle, time);
        controller->setDataDirectory(QString::fromStdString((data / "engine").string()));
    }

    void TearDown() override
    {
        // TearDown also runs after SetUp skipped, when no controller was made.
        if (!controller)
            return;
        const qint64 pid = controller->processId();
        controller.reset();
        EXPECT_FALSE(alive(pid)) << "engine left behind";
    }

    // Asks for the state, one request at a time, until `done` holds.
    template <class Pred>
    bool pollUntil(Pred done)
    {
        // Lives outside the lambda so that each round can see whether the previous request is
        // still pending. `done` may run twice a round, so it must have no side effects.
        ovelix::ControlRequest poll;
        return waitFor([&] {
            if (!done() && !poll.isPending())
                poll = controller->requestState("GET", "/state");
            return done();
        });
    }

    TempDir data;
    VirtualTime time;
    std::unique_ptr<EngineController> controller;
};

} // namespace

TEST_F(EngineEndToEndTest, RunsConfiguresRestartsAndStopsTheRealEngine)
{
    const int proxyPort = freePort();
    controller->setProxyPort(proxyPort);
    controller->start();
    ASSERT_TRUE(waitFor([&] { return controller->phase() == Phase::running(); }))
        << controller->phase().message().toStdString();
    EXPECT_GT(controller->controlPort(), 0);
    // The ready event's synchronisation brings the first state.
    ASSERT_TRUE(waitFor([&] { return controller->state().has_value(); }));
    EXPECT_EQ(controller->state()->proxyPort, proxyPort);
    EXPECT_TRUE(controller->state()->pacUrl.contains(QString::number(proxyPort)));
    EXPECT_TRUE(std::filesystem::exists(controller->state()->ca.path.toStdString()));

    // A configuration push, as the model makes it: kept as pending, sent, applied.
    const QByteArray config = R"({"enabled":true,"lists":[],"userRules":"||ads.example^\n||tracker.example^","allowlist":[]})";
    controller->setPendingConfig(config);
    controller->requestState("PUT", "/config", config);
    // The two user rules and the empty list set give the threshold of 2. State is checked first
    // because it is empty until the first synchronisation and again after a kill.
    const auto rulesLoaded = [&] {
        return controller->state() && !controller->state()->updating && controller->state()->filters.networkFilters >= 2;
    };
    ASSERT_TRUE(pollUntil(rulesLoaded));

    bool logAnswered = false;
    controller->fetchLog(0, nullptr, [&](QList<ovelix::LogEntry>) { logAnswered = true; });
    // The outer optional records that the callback ran, the inner one whether it got a report: an
    // answer of nullopt ends the wait and fails the check below instead of timing out.
    std::optional<std::optional<ovelix::AppsReport>> report;
    controller->appsReport(7, nullptr, [&](std::optional<ovelix::AppsReport> r) { report = r; });
    ASSERT_TRUE(waitFor([&] { return logAnswered && report; }));
    EXPECT_TRUE(report->has_value()) << "the engine's apps report decodes";

    // Killed: restarted after a second and running again with the configuration.
    const qint64 first = controller->processId();
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return controller->processId() == 0; }));
    EXPECT_EQ(controller->phase(), Phase::starting());
    EXPECT_EQ(controller->restarts(), 1);
    EXPECT_FALSE(controller->state());
    EXPECT_EQ(time.nextDelay(), 1s); // request time-outs, if any wait, are due later
    time.advance(1s);
    ASSERT_TRUE(waitFor([&] { return controller->phase() == Phase::running(); }))
        << controller->phase().message().toStdString();
    EXPECT_NE(controller->processId(), first);
    EXPECT_FALSE(alive(first));
    // The test sends no second PUT, so the rules must return without its help.
    ASSERT_TRUE(pollUntil(rulesLoaded));

    const qint64 second = controller->processId();
    controller->stop();
    ASSERT_TRUE(waitFor([&] { return controller->phase() == Phase::stopped(); }));
    EXPECT_EQ(controller->processId(), 0);
    EXPECT_FALSE(alive(second));
    // Well past the 1s restart delay; the real wait then lets the event loop act on anything that
    // came due.
    time.advance(10s);
    QTest::qWait(50);
    EXPECT_EQ(controller->processId(), 0) << "not restarted";
}

TEST_F(EngineEndToEndTest, AProxyPortInUseFailsWithItsMessage)
{
    // Port 0 lets the system choose; `taken` holds that port until the test ends.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    controller->setProxyPort(taken.serverPort());
    controller->start();
    ASSERT_TRUE(waitFor([&] { return controller->phase().kind() == Phase::Kind::Failed; }));
    EXPECT_EQ(controller->phase().message(),
              QString("Port %1 is already in use by another program.").arg(taken.serverPort()));
    // Failed can be reported while the process is still exiting, so its end is awaited separately.
    ASSERT_TRUE(waitFor([&] { return controller->processId() == 0; }));
    time.advance(10s);
    QTest::qWait(50);
    EXPECT_EQ(controller->processId(), 0) << "not restarted";
    EXPECT_EQ(controller->phase().kind(), Phase::Kind::Failed);
}
