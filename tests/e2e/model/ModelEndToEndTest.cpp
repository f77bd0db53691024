#include "app/shell/EngineControllerAdapter.h"
#include "app/shell/HalvonModel.h"

#include "tests/app/engine/EngineTestSupport.h"
#include "tests/app/shell/FakeModelParts.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

// The model starts the real engine, its configuration reaches the engine,
// and shutdown stops it. Capture, sync and Wi-Fi are fakes here.
TEST(ModelEndToEnd, StartsConfiguresAndStopsTheRealEngine)
{
    test::qtApp();
    const Bundle bundle{std::filesystem::path(OVELIX_CONTENTS_DIR)};
    if (!bundle.resource("engine", "cjs") || !bundle.helper("node"))
        GTEST_SKIP() << "the bundle in " << OVELIX_CONTENTS_DIR << " holds no engine; build target ovelix_engine";

    test::TempDir dir;
    test::VirtualTime time;
    // A proxy port of its own, so nothing else on this machine is disturbed.
    HalvonSettings stored;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        stored.proxyPort = probe.serverPort();
    }
    ASSERT_TRUE(stored.save(dir.path()));
    auto controller = std::make_unique<EngineController>(bundle, time);
    EngineController* engine = controller.get();
    auto adapter = std::make_unique<EngineControllerAdapter>(std::move(controller));

    HalvonModel::Parts parts{std::move(adapter),
                             std::make_unique<test::FakeCapture>(),
                             std::make_unique<test::FakeExtension>(),
                             std::make_unique<test::FakeSync>(),
                             std::make_unique<test::FakeWiFi>(),
                             &time,
                             &time,
                             dir.path(),
                             {"en-US"},
                             QTimeZone("UTC")};
    auto model = std::make_unique<HalvonModel>(std::move(parts));
    model->start();

    // Time moves on only while the test drives it: every turn runs what is due.
    auto spin = [&](auto done) {
        return test::waitFor([&] {
            time.advance(100ms);
            return done();
        }, 10000);
    };
    ASSERT_TRUE(spin([&] { return engine->phase().kind() == EngineController::Phase::Kind::Running && engine->state(); }));
    EXPECT_TRUE(engine->pendingConfig());
    EXPECT_EQ(engine->state()->proxyPort, stored.proxyPort);
    EXPECT_FALSE(engine->state()->ca.path.isEmpty());

    ASSERT_EQ(model->installUserscript("https://127.0.0.1:1/x.user.js"), std::nullopt);
    const QString id = QString::fromStdString(model->halvon().userscripts.back().id);
    ASSERT_TRUE(spin([&] { return engine->state() && engine->state()->userscripts.contains(id); }));

    const qint64 pid = engine->processId();
    model->shutdown();
    EXPECT_TRUE(spin([&] { return engine->phase().kind() == EngineController::Phase::Kind::Stopped; }));
    model.reset();
    EXPECT_FALSE(pid > 0 && ::kill(pid_t(pid), 0) == 0) << "engine left behind";
}

} // namespace
