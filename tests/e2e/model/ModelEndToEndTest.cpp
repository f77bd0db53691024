#include "app/shell/EngineControllerAdapter.h"
#include "app/shell/HalvonModel.h"
#include "app/shell/SystemProxyAdapter.h"

#include "tests/app/engine/EngineTestSupport.h"
#include "tests/app/shell/FakeModelParts.h"
#include "platform/adminprompt/fake/FakeAdminPrompt.h"
#include "platform/certtrust/fake/FakeCertificateTrustStore.h"
#include "platform/dynamicstore/fake/FakeDynamicStore.h"
#include "platform/networksetup/linux/ProcessNetworkSetupRunner.h"
#include "platform/userdefaults/fake/FakeUserDefaults.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

bool documentEnabled(const EngineController& engine)
{
    const auto doc = parseJson(engine.pendingConfig().value_or(QByteArray()).toStdString());
    return doc && doc->value("enabled", false);
}

// The model starts the real engine, routes the system proxy through the real
// network-setup tool (over a state file of its own, never the machine's), its
// configuration reaches the engine, a pause ends by itself, and shutdown
// restores the proxy and stops the engine. Sync, Wi-Fi and the extension are
// fakes here.
TEST(ModelEndToEnd, StartsConfiguresPausesAndStopsTheRealEngine)
{
    test::qtApp();
    const Bundle bundle{std::filesystem::path(OVELIX_CONTENTS_DIR)};
    if (!bundle.resource("engine", "cjs") || !bundle.helper("node"))
        GTEST_SKIP() << "the bundle in " << OVELIX_CONTENTS_DIR << " holds no engine; build target ovelix_engine";

    test::TempDir dir;
    test::VirtualTime time;
    // A proxy port of its own, so nothing else on this machine is disturbed.
    HalvonSettings stored;
    stored.proxyPort = test::freePort();
    ASSERT_NE(stored.proxyPort, 0);
    ASSERT_TRUE(stored.save(dir.path()));
    auto controller = std::make_unique<EngineController>(bundle, time);
    // The test turns the virtual clock far faster than the real engine works, so
    // a reply a loaded machine is slow to give would pass for a silent engine's
    // and be cut off (a lost configuration push is not sent again). That
    // time-out has tests of its own, on a clock nothing races.
    controller->setRequestTimeout(std::chrono::hours(24));
    EngineController* engine = controller.get();
    auto adapter = std::make_unique<EngineControllerAdapter>(std::move(controller));

    qputenv("OVELIX_NETWORKSETUP_STATE", QByteArray::fromStdString((dir.path() / "state.json").string()));
    qputenv("OVELIX_NETWORKSETUP_GSETTINGS", "off");
    qputenv("OVELIX_NETWORKSETUP_NMCLI", "off");
    qputenv("OVELIX_NETWORKSETUP_ROUTES", QByteArray::fromStdString((dir.path() / "no-route-table").string()));
    qunsetenv("PKEXEC_UID");
    test::TempDir::write(dir.path() / "state.json", R"({"services": [{"name": "Wi-Fi"}]})");
    ProcessNetworkSetupRunner runner(QStringLiteral(OVELIX_CONTENTS_DIR "/Helpers/networksetup"));
    FakeAdminPrompt admin;
    FakeUserDefaults defaults;
    FakeDynamicStore dynamicStore;
    FakeCertificateTrustStore trustStore;
    auto proxy = std::make_shared<SystemProxy>(SystemProxy::Services{runner, admin, defaults, dynamicStore, trustStore});
    auto pacOn = [&] { return runner.run({"-getautoproxyurl", "Wi-Fi"}).output; };

    HalvonModel::Parts parts{std::move(adapter),
                             std::make_unique<SystemProxyAdapter>(proxy),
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
        });
    };
    ASSERT_TRUE(spin([&] { return engine->phase().kind() == EngineController::Phase::Kind::Running && engine->state(); }));
    EXPECT_TRUE(engine->pendingConfig());
    EXPECT_EQ(engine->state()->proxyPort, stored.proxyPort);
    EXPECT_FALSE(engine->state()->ca.path.isEmpty());

    ASSERT_EQ(model->installUserscript("https://127.0.0.1:1/x.user.js"), std::nullopt);
    const QString id = QString::fromStdString(model->halvon().userscripts.back().id);
    ASSERT_TRUE(spin([&] { return engine->state() && engine->state()->userscripts.contains(id); }));

    // Protection on routes the proxy setting to the engine's PAC; HTTPS
    // filtering is off here, so nothing else is needed.
    model->editHalvon([](HalvonSettings& h) { h.httpsFiltering = false; });
    model->setProtectionEnabled(true);
    EXPECT_EQ(model->alert(), std::nullopt);
    EXPECT_EQ(pacOn(), "URL: " + model->pacURL() + "\nEnabled: Yes\n");
    EXPECT_TRUE(model->isFullyProtected());

    // A pause turns filtering off in the engine and its end turns it on again.
    ASSERT_TRUE(spin([&] { return documentEnabled(*engine); }));
    model->pause(30);
    ASSERT_TRUE(spin([&] { return !documentEnabled(*engine); }));
    EXPECT_EQ(model->status().kind, HalvonModelStatus::Kind::paused);
    ASSERT_TRUE(spin([&] { return documentEnabled(*engine); }));
    EXPECT_EQ(model->status(), HalvonModelStatus::protectedStatus());

    const qint64 pid = engine->processId();
    model->shutdown();
    EXPECT_EQ(pacOn(), "URL: " + model->pacURL() + "\nEnabled: No\n");
    EXPECT_TRUE(spin([&] { return engine->phase().kind() == EngineController::Phase::Kind::Stopped; }));
    model.reset();
    EXPECT_FALSE(pid > 0 && ::kill(pid_t(pid), 0) == 0) << "engine left behind";
}

} // namespace
