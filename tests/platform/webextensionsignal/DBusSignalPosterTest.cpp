/*
 * Checks over real D-Bus that a posted notification reaches its listeners, and that posting
 * without a bus is harmless. The test starts its own dbus-daemon, opens two named connections to
 * it, and posts through one while the other listens. One listener matches on the notification name
 * and the other hears all names, so the second shows when both signals have arrived and the first
 * shows that filtering works. Signals reach the slots through the Qt event loop, so the
 * application object must exist first.
 */
#include "platform/webextensionsignal/linux/DBusSignalPoster.h"
#include "tests/support/QtTestApp.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ovelix::DBusSignalPoster;
using ovelix::WebExtensionSignal;

namespace {

// A private session bus for one test, stopped with it.
class PrivateBus {
public:
    // Any early return leaves the address empty, which is how the caller learns that the daemon
    // did not start.
    PrivateBus()
    {
        m_daemon.setProgram(QStringLiteral("dbus-daemon"));
        // Without forking, the daemon stays the direct child that the destructor kills. Its
        // address goes to descriptor 1, standard output, where the constructor reads one line.
        m_daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                               QStringLiteral("--print-address=1")});
        m_daemon.setStandardErrorFile(QProcess::nullDevice());
        m_daemon.start();
        if (!m_daemon.waitForStarted(ovelix::test::kHangLimitMs))
            return;
        if (!ovelix::test::waitFor([&] { return m_daemon.canReadLine(); }))
            return;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        // Qt keeps connections in a process-wide table by name, so they would outlive this object
        // unless each is dropped here.
        for (const QString& name : m_connections)
            QDBusConnection::disconnectFromBus(name);
        m_daemon.kill();
        m_daemon.waitForFinished(3000);
    }
    QString address() const { return m_address; }
    QDBusConnection connect(const QString& name)
    {
        m_connections << name;
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};

} // namespace

// Listens for one notification name, as a web extension's host would.
class Listener : public QObject {
    Q_OBJECT
public:
    std::vector<QString> heard;
public slots:
    void posted(const QString& name) { heard.push_back(name); }
};

TEST(DBusSignalPoster, BroadcastsTheNotificationNameToListenersThatMatchOnIt)
{
    ovelix::test::qtApp();
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    QDBusConnection sender = bus.connect(QStringLiteral("sender"));
    QDBusConnection listening = bus.connect(QStringLiteral("listener"));
    ASSERT_TRUE(sender.isConnected());
    ASSERT_TRUE(listening.isConnected());

    const std::string wanted = WebExtensionSignal::name("com.ovelix.halvon");
    Listener matching;
    Listener everything;
    // The empty service name accepts any sender. The list is matched against the signal's leading
    // string arguments, so only a signal whose first argument equals the wanted name reaches this
    // slot.
    ASSERT_TRUE(listening.connect(QString(), DBusSignalPoster::kPath, DBusSignalPoster::kInterface,
                                  DBusSignalPoster::kMember, {QString::fromStdString(wanted)}, QString(), &matching,
                                  SLOT(posted(QString))));
    ASSERT_TRUE(listening.connect(QString(), DBusSignalPoster::kPath, DBusSignalPoster::kInterface,
                                  DBusSignalPoster::kMember, &everything, SLOT(posted(QString))));

    DBusSignalPoster poster(sender);
    // The name that must be filtered out goes first, so it is already on its way when the wanted
    // one is posted.
    WebExtensionSignal::post(poster, "other.prefix");
    WebExtensionSignal::post(poster, "com.ovelix.halvon");
    ASSERT_TRUE(ovelix::test::waitFor([&] { return everything.heard.size() == 2; }));
    EXPECT_EQ(everything.heard, (std::vector<QString>{"other.prefix.webextension-status",
                                                      "com.ovelix.halvon.webextension-status"}));
    // The two listeners are separate subscriptions, so the event loop runs a little longer to let
    // a wrongly matched signal show up before the exact comparison.
    QTest::qWait(50);
    EXPECT_EQ(matching.heard, (std::vector<QString>{"com.ovelix.halvon.webextension-status"}));
}

TEST(DBusSignalPoster, WithoutABusPostingDoesNothing)
{
    ovelix::test::qtApp();
    QDBusConnection nowhere = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                            QStringLiteral("nowhere"));
    // Makes sure the poster really gets a dead connection; otherwise the test would prove nothing.
    ASSERT_FALSE(nowhere.isConnected());
    DBusSignalPoster poster(nowhere);
    poster.post("p.webextension-status"); // must neither block nor crash
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

#include "DBusSignalPosterTest.moc"
