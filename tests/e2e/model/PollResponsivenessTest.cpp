// The poll over the real trust layer (certutil and vfychain on an NSS
// database of the test's own) and the real network-setup tool: no trust
// check runs on the main thread, so a 5 ms heartbeat there keeps beating
// while cycles run (the widest gap is printed).
#include "app/shell/HalvonModel.h"
#include "app/shell/SystemProxyAdapter.h"

#include "platform/adminprompt/fake/FakeAdminPrompt.h"
#include "platform/certtrust/linux/NssTrustStore.h"
#include "platform/dynamicstore/fake/FakeDynamicStore.h"
#include "platform/networksetup/linux/ProcessNetworkSetupRunner.h"
#include "platform/userdefaults/fake/FakeUserDefaults.h"
#include "tests/app/shell/FakeEngineControl.h"
#include "tests/app/shell/FakeModelParts.h"
#include "tests/platform/certtrust/TestAuthority.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

// The real store, noting whether it was ever asked on the main thread.
class WatchedTrustStore final : public CertificateTrustStore {
public:
    explicit WatchedTrustStore(QString folder) : m_store(std::move(folder)) {}

    int addCertificate(const Certificate& c) override { note(); return m_store.addCertificate(c); }
    int deleteCertificate(const Certificate& c) override { note(); return m_store.deleteCertificate(c); }
    int setTrustSettings(const Certificate& c) override { note(); return m_store.setTrustSettings(c); }
    int removeTrustSettings(const Certificate& c) override { note(); return m_store.removeTrustSettings(c); }
    TrustEvaluation evaluate(const Certificate& c) override
    {
        note();
        ++evaluations;
        return m_store.evaluate(c);
    }
    std::optional<QString> errorMessage(int status) const override { return m_store.errorMessage(status); }

    std::atomic<int> onMainThread{0};
    std::atomic<int> evaluations{0};

private:
    void note()
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++onMainThread;
    }
    NssTrustStore m_store;
};

} // namespace

TEST(PollResponsiveness, TheMainThreadKeepsBeatingThroughPollCyclesWithTheRealTrustStore)
{
    test::qtApp();
    if (QStandardPaths::findExecutable("certutil").isEmpty() || QStandardPaths::findExecutable("vfychain").isEmpty())
        GTEST_SKIP() << "certutil and vfychain (libnss3-tools) are not installed";
    test::TempDir dir;
    test::VirtualTime time;

    // The engine's authority, trusted in the database.
    const std::string pem = test::makeAuthorityPem("Engine CA");
    test::TempDir::write(dir / "ca.pem", pem);
    const QString database = QString::fromStdString((dir / "nssdb").string());
    auto store = std::make_unique<WatchedTrustStore>(database);
    WatchedTrustStore* watched = store.get();

    qputenv("OVELIX_NETWORKSETUP_STATE", QByteArray::fromStdString((dir / "state.json").string()));
    qputenv("OVELIX_NETWORKSETUP_GSETTINGS", "off");
    qputenv("OVELIX_NETWORKSETUP_NMCLI", "off");
    qputenv("OVELIX_NETWORKSETUP_ROUTES", QByteArray::fromStdString((dir / "no-route-table").string()));
    qunsetenv("PKEXEC_UID");
    test::TempDir::write(dir / "state.json", R"({"services": [{"name": "Wi-Fi"}, {"name": "Ethernet"}]})");
    ProcessNetworkSetupRunner runner(QStringLiteral(OVELIX_CONTENTS_DIR "/Helpers/networksetup"));
    FakeAdminPrompt admin;
    FakeUserDefaults defaults;
    FakeDynamicStore dynamicStore;
    auto proxy = std::make_shared<SystemProxy>(SystemProxy::Services{runner, admin, defaults, dynamicStore, *store});
    ASSERT_EQ(proxy->trustCertificate(QString::fromStdString((dir / "ca.pem").string())), std::nullopt);
    const int changesBefore = watched->onMainThread.load(); // the test's own call above

    auto engine = std::make_unique<test::FakeEngineControl>();
    test::FakeEngineControl* fakeEngine = engine.get();
    fakeEngine->stateHeld = true;
    fakeEngine->caPath = QString::fromStdString((dir / "ca.pem").string());
    HalvonModel::Parts parts{std::move(engine),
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

    // A 5 ms heartbeat on the main thread; the widest gap between beats is
    // how long the main thread was kept from its events.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 widest = 0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        widest = std::max(widest, now - last);
        last = now;
    });

    // The same heartbeat with nothing to do first: what a busy machine adds on
    // its own is not the poll's doing.
    last = clock.elapsed();
    heartbeat.start(5);
    QTest::qWait(1000);
    heartbeat.stop();
    const qint64 idle = widest;
    widest = 0;

    constexpr int kCycles = 5;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        bool finished = false;
        model->poll([&] { finished = true; });
        // GET /state answers from the event loop, as the controller would.
        for (auto& call : fakeEngine->calls)
            if (call->path == "/state" && call->done)
                QTimer::singleShot(0, [done = std::exchange(call->done, nullptr)] { done(std::nullopt); });
        if (cycle == 0) {
            last = clock.elapsed();
            heartbeat.start(5);
        }
        ASSERT_TRUE(test::waitFor([&] { return finished; })) << "cycle " << cycle;
    }
    heartbeat.stop();

    EXPECT_TRUE(model->certificateChecked());
    EXPECT_TRUE(model->certificateTrusted()) << "the real database trusts the authority";
    EXPECT_GE(watched->evaluations.load(), kCycles);
    EXPECT_EQ(watched->onMainThread.load(), changesBefore) << "a trust check ran on the main thread";
    // The gaps themselves depend on how busy the machine is (a shared build
    // machine stretches them both ways), so they are recorded, not judged;
    // what keeps them short is that no tool runs on the main thread, above.
    ::testing::Test::RecordProperty("widestGapMs", int(widest));
    ::testing::Test::RecordProperty("widestIdleGapMs", int(idle));
    std::fprintf(stderr, "widest main-thread gap: %lld ms over %d cycles (%lld ms with nothing to do)\n",
                 static_cast<long long>(widest), kCycles, static_cast<long long>(idle));
}
