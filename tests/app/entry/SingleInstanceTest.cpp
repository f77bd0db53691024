#include "app/entry/SignalWatcher.h"
#include "app/entry/SingleInstance.h"

#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>
#include <unistd.h>

using namespace ovelix;

namespace {

struct Instance : ::testing::Test {
    test::TempDir dir;
    QString name;
    void SetUp() override
    {
        test::qtApp();
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir.path().string()));
        name = SingleInstance::serverName(QStringLiteral("com.ovelix.halvon"));
    }
    // Asks from another thread, as a second copy would from another process,
    // while this thread's event loop serves the running copy.
    bool askRunning()
    {
        auto asked = std::async(std::launch::async, [this] { return SingleInstance(name).activateRunning(3000); });
        test::waitFor([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
        return asked.get();
    }
};

TEST_F(Instance, NamedFromTheIdentifierAndTheUserInTheRuntimeFolder)
{
    EXPECT_EQ(name, QString::fromStdString(dir.path().string()) + "/com.ovelix.halvon." + QString::number(::getuid()));
    EXPECT_EQ(SingleInstance::serverName(QString()), QString()) << "no identifier, no check";
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::serverName(QStringLiteral("a.b")), "a.b." + QString::number(::getuid()));
}

TEST_F(Instance, ASecondCopyAsksTheFirstToComeForward)
{
    EXPECT_FALSE(askRunning()) << "nobody runs yet";
    SingleInstance first(name);
    ASSERT_TRUE(first.listen());
    QSignalSpy activated(&first, &SingleInstance::activationRequested);
    EXPECT_TRUE(askRunning());
    EXPECT_TRUE(test::waitFor([&] { return activated.count() == 1; }));
    EXPECT_TRUE(askRunning());
    EXPECT_TRUE(test::waitFor([&] { return activated.count() == 2; }));
}

TEST_F(Instance, ASocketLeftByADeadCopyIsReplaced)
{
    test::TempDir::write(name.toStdString(), "left behind");
    EXPECT_FALSE(askRunning());
    SingleInstance first(name);
    ASSERT_TRUE(first.listen());
    EXPECT_TRUE(askRunning());
}

TEST(SignalWatcher, TerminationSignalsArriveOnTheEventLoop)
{
    test::qtApp();
    SignalWatcher watcher({SIGTERM, SIGHUP});
    ASSERT_TRUE(watcher.isWatching());
    QSignalSpy received(&watcher, &SignalWatcher::received);
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    EXPECT_TRUE(received.isEmpty()) << "nothing runs inside the handler";
    ASSERT_TRUE(test::waitFor([&] { return received.count() == 2; }));
    EXPECT_EQ(received.at(0).at(0).toInt(), SIGTERM);
    EXPECT_EQ(received.at(1).at(0).toInt(), SIGHUP);
}

} // namespace
