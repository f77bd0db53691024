#include "platform/dynamicstore/linux/LinuxDynamicStore.h"

#include "platform/networksetup/linux/GnomeProxySettings.h"
#include "tests/support/TempDir.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>

using ovelix::LinuxDynamicStore;
using ovelix::test::TempDir;

namespace {

const std::string routeHead = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
const std::string wifiDefault = routeHead + "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";

class LinuxDynamicStoreTest : public ::testing::Test {
protected:
    LinuxDynamicStore::Sources sources(const std::string& routes) const
    {
        TempDir::write(dir / "route", routes);
        return {dir / "route", {}, {}, QString(), dir / "config" / "kioslaverc"};
    }
    QString nmcli(const std::string& lines) const
    {
        TempDir::write(dir / "nmcli", "#!/bin/sh\ncat <<'END'\n" + lines + "END\n");
        ::chmod((dir / "nmcli").c_str(), 0755);
        return QString::fromStdString((dir / "nmcli").string());
    }

    TempDir dir;
};

} // namespace

TEST_F(LinuxDynamicStoreTest, NamesThePrimaryConnectionFromNetworkManager)
{
    auto s = sources(wifiDefault);
    s.nmcli = nmcli("Home\\: 5 GHz:8d1c-uuid:802-11-wireless:wlp2s0:yes\nOld:77-uuid:802-11-wireless::no\n");
    LinuxDynamicStore store(s);
    auto session = store.open("Ovelix");
    ASSERT_TRUE(session);
    const auto ipv4 = session->value("State:/Network/Global/IPv4");
    ASSERT_TRUE(ipv4);
    EXPECT_EQ(ipv4->value("PrimaryService").toString(), "8d1c-uuid");
    EXPECT_EQ(ipv4->value("PrimaryInterface").toString(), "wlp2s0");
    const auto service = session->value("Setup:/Network/Service/8d1c-uuid");
    ASSERT_TRUE(service);
    EXPECT_EQ(service->value("UserDefinedName").toString(), "Home: 5 GHz");
    EXPECT_FALSE(session->value("Setup:/Network/Service/unknown"));
}

TEST_F(LinuxDynamicStoreTest, WithoutNetworkManagerTheInterfaceIsTheConnection)
{
    LinuxDynamicStore store(sources(wifiDefault));
    auto session = store.open("Ovelix");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->value("State:/Network/Global/IPv4")->value("PrimaryService").toString(), "wlp2s0");
    EXPECT_FALSE(session->value("Setup:/Network/Service/wlp2s0"));
}

// The proxy settings are those of the desktop the user is in, never what the
// network-setup tool was told: on KDE kioslaverc, whatever GNOME's settings
// or the tool's file say; elsewhere there is no setting to switch.
TEST_F(LinuxDynamicStoreTest, ReadsTheProxySettingOfTheDesktopTheUserIsIn)
{
    TempDir::write(dir / "state.json", R"({"autoProxy":{"wlp2s0":{"url":"http://127.0.0.1:9/proxy.pac","enabled":true}}})");
    struct Case {
        const char* desktop;
        std::optional<std::string> kioslaverc;
        bool switchable;
        QVariantMap proxies;
    };
    const QVariantMap off{{"ProxyAutoConfigEnable", 0}};
    const QVariantMap engine{{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", "http://127.0.0.1:9/proxy.pac"}};
    const std::string automatic = "[Other]\nProxyType=1\n\n[Proxy Settings]\nProxy Config Script=http://127.0.0.1:9/"
                                  "proxy.pac\nProxyType=2\n";
    const Case cases[] = {
        {"KDE", automatic, true, engine},
        {"KDE", "[Proxy Settings]\nProxy Config Script=http://127.0.0.1:9/proxy.pac\nProxyType=0\n", true, off},
        {"KDE", "[Proxy Settings]\nProxyType=2\nProxy Config Script=\\shttp://a/p.pac\n", true,
         {{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", " http://a/p.pac"}}},
        {"KDE", std::nullopt, true, off},
        {"XFCE", automatic, false, off},
        {"LXQt", automatic, false, off},
        {"", automatic, false, off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.desktop) + " " + c.kioslaverc.value_or("(no file)"));
        std::filesystem::remove(dir / "config" / "kioslaverc");
        if (c.kioslaverc)
            TempDir::write(dir / "config" / "kioslaverc", *c.kioslaverc);
        auto s = sources(wifiDefault);
        s.desktop = c.desktop;
        auto session = LinuxDynamicStore(s).open("Ovelix");
        ASSERT_TRUE(session);
        EXPECT_EQ(session->hasSwitchableProxySetting(), c.switchable);
        EXPECT_EQ(session->proxies(), c.proxies);
    }
}

TEST_F(LinuxDynamicStoreTest, NoDefaultRouteOrNoRoutingTable)
{
    LinuxDynamicStore store(sources(routeHead));
    auto session = store.open("Ovelix");
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->value("State:/Network/Global/IPv4"));

    auto s = sources(routeHead);
    s.routeTable = dir / "missing";
    EXPECT_FALSE(LinuxDynamicStore(s).open("Ovelix"));
}

TEST_F(LinuxDynamicStoreTest, ReadsGnomeProxySettingsWhereTheDesktopHasThem)
{
    const QString gsettings = QStandardPaths::findExecutable("gsettings");
    if (gsettings.isEmpty())
        GTEST_SKIP() << "gsettings is not installed";
    // A key file in the test folder stands for the desktop's settings.
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((dir / "config").string()));
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString("unix:path=" + (dir / "no-bus").string()));
    const ovelix::GnomeProxySettings gnome(gsettings);
    if (!gnome.available())
        GTEST_SKIP() << "GNOME's proxy schema is not installed";

    auto s = sources(wifiDefault);
    s.gsettings = gsettings;
    s.desktop = "ubuntu:GNOME";
    LinuxDynamicStore store(s);
    auto session = store.open("Ovelix");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->proxies(), QVariantMap({{"ProxyAutoConfigEnable", 0}}));
    ASSERT_TRUE(gnome.write({"auto", "http://127.0.0.1:9/it's.pac"}));
    EXPECT_EQ(session->proxies(), QVariantMap({{"ProxyAutoConfigEnable", 1},
                                               {"ProxyAutoConfigURLString", "http://127.0.0.1:9/it's.pac"}}));
    ASSERT_TRUE(gnome.write({"manual", "http://127.0.0.1:9/it's.pac"}));
    EXPECT_EQ(session->proxies(), QVariantMap({{"ProxyAutoConfigEnable", 0}}));
}
