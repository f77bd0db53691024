/*
 * Checks which Wi-Fi name the reader reports as a mock NetworkManager changes its devices, access
 * points and associations. Each fixture test gets its own dbus-daemon and connection; the mock
 * service starts only when a test asks for it, so its absence can be tested too. Helpers change
 * the mock through its control interface, and a fresh reader then queries the same bus. The daemon
 * must be up before the mock, which is told its address through the environment, and teardown runs
 * in the reverse order.
 */
#include "platform/wifi/linux/NetworkManagerWiFiNameReader.h"
#include "tests/support/QtTestApp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <memory>

using namespace ovelix;

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kMockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
const QString kWireless = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kAccessPoint = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString kPython = QStringLiteral("/usr/bin/python3");
constexpr int kDeviceActivated = 100;
constexpr int kDeviceDisconnected = 30;

// Asks the process to end and gives it three seconds before killing it. A process that never
// started, or has already ended, is left alone, so teardown can call this after a skipped or
// failed setup.
void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// A private session bus with a mock NetworkManager on it (python3-dbusmock),
// so the reader speaks real D-Bus to the same objects NetworkManager offers.
class MockNetworkManager : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ovelix::test::qtApp();
    }

    void SetUp() override
    {
        // A skip here bypasses the test body, but TearDown still runs, with no bus connection and
        // neither process started.
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty() || !QFileInfo::exists(kPython))
            GTEST_SKIP() << "dbus-daemon or python3 is missing; scripts/setup installs them";

        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        ASSERT_TRUE(m_daemon.waitForStarted(ovelix::test::kHangLimitMs));
        QByteArray line;
        QDeadlineTimer deadline(ovelix::test::kHangLimitMs);
        // The address may arrive in pieces, so output is gathered until a newline is seen. One
        // deadline covers the whole loop, and each wait gets only the time that remains.
        while (!line.contains('\n') && !deadline.hasExpired() && m_daemon.waitForReadyRead(int(deadline.remainingTime())))
            line += m_daemon.readAllStandardOutput();
        m_address = QString::fromUtf8(line).trimmed();
        ASSERT_FALSE(m_address.isEmpty()) << "dbus-daemon printed no address";

        // Qt hands back an existing connection when a name is reused, whatever the address. The
        // counter gives nm-test-1, nm-test-2 and so on, so no test is given the connection of an
        // earlier daemon.
        m_bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(m_address, QStringLiteral("nm-test-%1").arg(++s_connections)));
        ASSERT_TRUE(m_bus->isConnected());
    }

    void TearDown() override
    {
        // The pointer is empty if setup stopped early. The connection and the mock both depend on
        // the daemon, so the daemon is stopped last.
        if (m_bus)
            QDBusConnection::disconnectFromBus(m_bus->name());
        stop(m_mock);
        stop(m_daemon);
    }

    void startNetworkManager()
    {
        // The rest of the environment is kept, so Python runs as usual, but the session bus is
        // replaced. Otherwise the mock would register on the desktop's own bus, or find none.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        m_mock.setProcessEnvironment(env);
        m_mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_mock.start(kPython, {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                               QStringLiteral("--template"), QStringLiteral("networkmanager")});
        ASSERT_TRUE(m_mock.waitForStarted(ovelix::test::kHangLimitMs));
        QDeadlineTimer deadline(ovelix::test::kHangLimitMs);
        // A started process has not yet claimed its bus name, and a read before that would look
        // like a missing NetworkManager. Polling also stops at once if the mock exits, rather than
        // using up the deadline.
        while (!m_bus->interface()->isServiceRegistered(kService).value()) {
            ASSERT_FALSE(deadline.hasExpired()) << "the mock NetworkManager did not appear";
            ASSERT_EQ(m_mock.state(), QProcess::Running) << "the mock NetworkManager exited";
            QThread::msleep(20);
        }
    }

    // Calls a method of the mock's control interface and returns its first result. An error reply
    // marks the test as failed but does not end it; the caller then gets an invalid QVariant,
    // which becomes an empty string in the helpers that return a path.
    QVariant mock(const QString& path, const QString& method, const QVariantList& args)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, path, kMockInterface, method);
        call.setArguments(args);
        const QDBusMessage reply = m_bus->call(call, QDBus::Block, 5000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << method.toStdString() << ": "
                                                            << reply.errorMessage().toStdString();
        return reply.arguments().value(0);
    }

    // Adds a device and returns its object path, which the other helpers take as the device. It
    // starts without an association whatever state is passed in, so a test has to associate it
    // explicitly.
    QString addWiFiDevice(const QString& name, int state)
    {
        const QString path = mock(QStringLiteral("/org/freedesktop"), QStringLiteral("AddWiFiDevice"),
                                  {name, name, state}).toString();
        // The template leaves out the association; NetworkManager reports "/" for none.
        mock(path, QStringLiteral("AddProperty"),
             {kWireless, QStringLiteral("ActiveAccessPoint"),
              QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))))});
        return path;
    }

    // The unsigned suffixes and the uchar cast are part of the call: they set the D-Bus types of
    // the arguments, and a plain int would travel as a signed 32-bit value.
    QString addAccessPoint(const QString& device, const QString& name, const QString& ssid)
    {
        return mock(QStringLiteral("/org/freedesktop"), QStringLiteral("AddAccessPoint"),
                    {device, name, ssid, QStringLiteral("00:11:22:33:44:55"), 2u, 2437u, 54000u,
                     QVariant::fromValue(uchar(80)), 0u})
            .toString();
    }

    // The value is wrapped in a QDBusVariant so that it travels as a D-Bus variant. Passed bare,
    // it would go out under its own type and change the signature of the call.
    void setProperty(const QString& path, const QString& interface, const QString& name, const QVariant& value)
    {
        mock(QStringLiteral("/org/freedesktop"), QStringLiteral("SetProperty"),
             {path, interface, name, QVariant::fromValue(QDBusVariant(value))});
    }

    // Changes only the active access point and leaves the device state as it was, so tests can
    // vary the two separately.
    void associate(const QString& device, const QString& accessPoint)
    {
        setProperty(device, kWireless, QStringLiteral("ActiveAccessPoint"),
                    QVariant::fromValue(QDBusObjectPath(accessPoint)));
    }

    // Builds a new reader for each call, so a result cannot come from something an earlier reader
    // remembered.
    std::optional<QString> read() { return NetworkManagerWiFiNameReader(*m_bus, 3000).currentNetworkName(); }

    QProcess m_daemon;
    QProcess m_mock;
    QString m_address;
    std::unique_ptr<QDBusConnection> m_bus;
    // The framework makes a new fixture object for each test, so the counter must be static to
    // keep the names distinct.
    static inline int s_connections = 0;
};

TEST_F(MockNetworkManager, NoNetworkManagerOnTheBusGivesNone)
{
    EXPECT_EQ(read(), std::nullopt);
}

TEST_F(MockNetworkManager, NoWiFiDeviceGivesNone)
{
    startNetworkManager();
    EXPECT_EQ(read(), std::nullopt);
    // An activated device that is not Wi-Fi must not be taken for one.
    mock(QStringLiteral("/org/freedesktop"), QStringLiteral("AddEthernetDevice"),
         {QStringLiteral("eth0"), QStringLiteral("eth0"), kDeviceActivated});
    EXPECT_EQ(read(), std::nullopt);
}

TEST_F(MockNetworkManager, AssociatedDeviceGivesTheSsidAndLosesItOnDisassociation)
{
    startNetworkManager();
    const QString device = addWiFiDevice(QStringLiteral("wlan0"), kDeviceDisconnected);
    const QString home = addAccessPoint(device, QStringLiteral("ap1"), QStringLiteral("Café Zürich"));
    addAccessPoint(device, QStringLiteral("ap2"), QStringLiteral("Neighbour"));
    EXPECT_EQ(read(), std::nullopt) << "seen access points are not an association";

    // The device is still in the disconnected state here, yet the name is expected, so it is the
    // association that decides and not the state.
    associate(device, home);
    EXPECT_EQ(read(), std::optional<QString>(QStringLiteral("Café Zürich")));

    associate(device, QStringLiteral("/"));
    EXPECT_EQ(read(), std::nullopt);
}

TEST_F(MockNetworkManager, TheFirstAssociatedWiFiDeviceCounts)
{
    startNetworkManager();
    mock(QStringLiteral("/org/freedesktop"), QStringLiteral("AddEthernetDevice"),
         {QStringLiteral("eth0"), QStringLiteral("eth0"), kDeviceActivated});
    // Neither the wired device nor this unassociated one may end the search; the answer has to
    // come from wlan1.
    addWiFiDevice(QStringLiteral("wlan0"), kDeviceDisconnected);
    const QString second = addWiFiDevice(QStringLiteral("wlan1"), kDeviceActivated);
    associate(second, addAccessPoint(second, QStringLiteral("ap1"), QStringLiteral("Office")));
    EXPECT_EQ(read(), std::optional<QString>(QStringLiteral("Office")));
}

TEST_F(MockNetworkManager, SsidsThatAreNoNameGiveNone)
{
    startNetworkManager();
    const QString device = addWiFiDevice(QStringLiteral("wlan0"), kDeviceActivated);
    const QString ap = addAccessPoint(device, QStringLiteral("ap1"), QStringLiteral("x"));
    associate(device, ap);
    // Shows that the whole chain yields a name first, so the empty results below can only come
    // from the changed SSID bytes.
    ASSERT_EQ(read(), std::optional<QString>(QStringLiteral("x")));

    // One SSID is empty and the other, FF FE 80, is not valid UTF-8. Both must give no name,
    // rather than an empty or garbled one.
    for (const QByteArray& ssid : {QByteArray(), QByteArray("\xff\xfe\x80", 3)}) {
        setProperty(ap, kAccessPoint, QStringLiteral("Ssid"), QVariant::fromValue(ssid));
        EXPECT_EQ(read(), std::nullopt) << ssid.toHex().toStdString();
    }
}

TEST(NetworkManagerWiFiNameReader, DisconnectedBusGivesNone)
{
    const QDBusConnection bus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                              QStringLiteral("nowhere"));
    EXPECT_EQ(NetworkManagerWiFiNameReader(bus).currentNetworkName(), std::nullopt);
}

} // namespace
