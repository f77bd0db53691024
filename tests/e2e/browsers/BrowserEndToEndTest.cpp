// Real browsers as a new user has them, through the real engine, each loading
// a local HTTPS shop decrypted and filtered (the ad script never reaches the
// origin, the ad element is hidden):
// - Firefox ESR with a fresh profile that trusts nothing by hand and the
//   engine's PAC as its proxy, after the application trusted the engine's
//   authority with its own trust code, and again after the application and
//   the engine were started anew;
// - Chromium in a KDE session, with nothing set by hand: the application
//   switches the system proxy (the network-setup tool writes kioslaverc) and
//   trusts the authority (the user's NSS database).
#include "app/shell/SystemProxyAdapter.h"

#include "platform/dynamicstore/linux/LinuxDynamicStore.h"
#include "platform/networksetup/linux/ProcessNetworkSetupRunner.h"
#include "tests/app/shell/HomeTrust.h"
#include "tests/support/FreePort.h"
#include "tests/support/HangLimit.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

// A failure shows the text, not its UTF-16 code units.
static void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

using namespace ovelix;
using ovelix::test::TempDir;

namespace {

const QString contents = QStringLiteral(OVELIX_CONTENTS_DIR);

// Its own process group, so that the browser's helper processes end with it.
void startInGroup(QProcess& process, const QString& program, const QStringList& arguments)
{
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(program, arguments);
}

void stopGroup(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    const pid_t group = pid_t(process.processId());
    ::kill(-group, SIGTERM);
    if (!process.waitForFinished(10000)) {
        ::kill(-group, SIGKILL);
        process.waitForFinished(5000);
    }
}

// The shop and the engine (tests/e2e/browsers/site.cjs) for one run of the
// application: the same data folder and proxy port every time.
class Site {
public:
    Site(const std::filesystem::path& dataDir, quint16 proxyPort)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("OVELIX_PROXY_PORT", QString::number(proxyPort));
        m_node.setProcessEnvironment(env);
        m_node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        startInGroup(m_node, contents + "/Helpers/node",
                     {QStringLiteral(OVELIX_SOURCE_DIR "/tests/e2e/browsers/site.cjs"), contents + "/Resources/engine.cjs",
                      QString::fromStdString(dataDir.string())});
        const QJsonObject ready = next("ready");
        originPort = ready.value("originPort").toInt();
        caPath = ready.value("caPath").toString();
    }
    ~Site()
    {
        m_node.closeWriteChannel();
        if (!m_node.waitForFinished(10000))
            stopGroup(m_node);
    }

    // The next line that holds `key`; every hit on the origin is kept. The
    // line must come: `deadline` (the hang limit unless said) only ends a
    // hang, and each wake-up is a line's bytes arriving or the site ending.
    QJsonObject next(const char* key, QDeadlineTimer deadline = QDeadlineTimer(ovelix::test::kHangLimit))
    {
        for (bool more = true;;) {
            while (m_node.canReadLine()) {
                const QJsonObject line = QJsonDocument::fromJson(m_node.readLine()).object();
                if (line.contains("hit"))
                    hits << line.value("hit").toString();
                if (line.contains(key))
                    return line.value(key).isObject() ? line.value(key).toObject() : line;
            }
            // What came with the site's end (or the limit) was read above.
            if (!more || m_node.state() == QProcess::NotRunning || deadline.hasExpired())
                break;
            more = m_node.waitForReadyRead(int(deadline.remainingTime()));
        }
        ADD_FAILURE() << "no " << key << " line from the site";
        return {};
    }

    // What the page's own script reported of itself (its query), or nothing
    // when the site ended or hung without one.
    QUrlQuery report()
    {
        const QDeadlineTimer deadline(ovelix::test::kHangLimit);
        for (;;) {
            const QJsonObject hit = next("hit", deadline);
            if (hit.isEmpty())
                return {};
            if (const QString path = hit.value("hit").toString(); path.startsWith("/report?"))
                return QUrlQuery(path.mid(8));
        }
    }

    // The hosts other than the shop's the engine was asked for so far.
    QStringList askedElsewhere()
    {
        m_node.write("asked\n");
        QStringList hosts;
        for (const QJsonValue host : next("asked").value("asked").toArray())
            hosts << host.toString();
        return hosts;
    }

    int originPort = 0;
    QString caPath;
    QStringList hits;

private:
    QProcess m_node;
};

class BrowserEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        firefox = QStandardPaths::findExecutable("firefox-esr");
        if (firefox.isEmpty())
            GTEST_SKIP() << "firefox-esr is not installed";
        if (QStandardPaths::findExecutable("certutil").isEmpty())
            GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
        if (!QFile::exists(contents + "/Resources/engine.cjs") || !QFile::exists(contents + "/Helpers/node"))
            GTEST_SKIP() << "the bundle holds no engine; build target ovelix_engine";
        proxyPort = test::freePort();
        ASSERT_NE(proxyPort, 0);

        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home());
        env.insert("XDG_CONFIG_HOME", home() + "/.config");
        env.insert("XDG_CACHE_HOME", home() + "/.cache");
        env.insert("MOZ_CRASHREPORTER_DISABLE", "1");
        // Lets the profile point remote settings nowhere (services.settings.server).
        env.insert("MOZ_REMOTE_SETTINGS_DEVTOOLS", "1");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
    }

    QString home() const { return QString::fromStdString((dir / "home").string()); }
    QString profile() const { return QString::fromStdString((dir / "profile").string()); }

    // The user's fresh profile, made by Firefox itself and listed in its
    // profiles.ini; the only thing set by hand is the proxy, and what keeps
    // Firefox's own services quiet.
    void makeProfile()
    {
        QProcess create;
        create.setProcessEnvironment(env);
        create.setProcessChannelMode(QProcess::MergedChannels);
        startInGroup(create, firefox, {"--headless", "--CreateProfile", "e2e " + profile()});
        ASSERT_TRUE(create.waitForFinished(60000)) << "firefox-esr --CreateProfile did not finish";
        ASSERT_TRUE(QFile::exists(home() + "/.config/mozilla/firefox/profiles.ini")
                    || QFile::exists(home() + "/.mozilla/firefox/profiles.ini"));
        ASSERT_FALSE(QFile::exists(profile() + "/cert9.db")) << "the profile trusts nothing yet";
        const std::string pac = "http://127.0.0.1:" + std::to_string(proxyPort) + "/proxy.pac";
        std::string prefs = "user_pref(\"network.proxy.type\", 2);\n"
                            "user_pref(\"network.proxy.autoconfig_url\", \"" + pac + "\");\n"
                            "user_pref(\"network.proxy.failover_direct\", false);\n";
        for (const char* quiet :
             {"\"browser.shell.checkDefaultBrowser\", false", "\"datareporting.policy.dataSubmissionEnabled\", false",
              "\"datareporting.healthreport.uploadEnabled\", false", "\"toolkit.telemetry.reportingpolicy.firstRun\", false",
              "\"browser.safebrowsing.malware.enabled\", false", "\"browser.safebrowsing.phishing.enabled\", false",
              "\"browser.safebrowsing.downloads.enabled\", false", "\"network.captive-portal-service.enabled\", false",
              "\"network.connectivity-service.enabled\", false", "\"security.OCSP.enabled\", 0",
              "\"network.trr.mode\", 5", "\"app.normandy.enabled\", false", "\"app.update.auto\", false",
              "\"extensions.update.enabled\", false", "\"browser.sessionstore.resume_from_crash\", false",
              "\"browser.startup.page\", 0", "\"browser.aboutwelcome.enabled\", false",
              "\"network.dns.disablePrefetch\", true", "\"network.prefetch-next\", false",
              "\"network.http.speculative-parallel-limit\", 0", "\"services.settings.server\", \"data:,#none/v1\"",
              "\"browser.region.network.url\", \"\"", "\"browser.region.update.enabled\", false",
              "\"geo.provider.network.url\", \"\"", "\"browser.topsites.contile.enabled\", false",
              "\"browser.newtabpage.activity-stream.showSponsoredTopSites\", false",
              "\"browser.newtabpage.activity-stream.showSponsored\", false"})
            prefs += std::string("user_pref(") + quiet + ");\n";
        TempDir::write(dir / "profile" / "user.js", prefs);
    }

    // The application's own trust over this home.
    std::unique_ptr<SystemProxyAdapter> application() { return trust.application(); }

    // One visit with a new Firefox process: the report the page sends back.
    QUrlQuery visit(Site& site)
    {
        QProcess browser;
        browser.setProcessEnvironment(env);
        browser.setStandardOutputFile(QProcess::nullDevice());
        browser.setStandardErrorFile(QProcess::nullDevice());
        startInGroup(browser, firefox,
                     {"--headless", "--no-remote", "--profile", profile(),
                      QStringLiteral("https://site.test:%1/index.html").arg(site.originPort)});
        EXPECT_TRUE(browser.waitForStarted(ovelix::test::kHangLimitMs));
        const QUrlQuery report = site.report();
        stopGroup(browser);
        EXPECT_EQ(site.askedElsewhere(), QStringList{}) << "Firefox's own services reached the engine";
        return report;
    }

    TempDir dir;
    QString firefox;
    quint16 proxyPort = 0;
    QProcessEnvironment env;
    test::HomeTrust trust{home()};
};

void expectDecryptedAndFiltered(const QUrlQuery& report, const QStringList& hits)
{
    EXPECT_EQ(report.queryItemValue("text"), QStringLiteral("article")) << "the page loaded";
    EXPECT_EQ(report.queryItemValue("ad"), QStringLiteral("none")) << "the engine's element hiding reached the page";
    EXPECT_EQ(report.queryItemValue("title"), QStringLiteral("shop")) << "the ad script never ran";
    EXPECT_TRUE(hits.contains("/index.html")) << hits.join(' ').toStdString();
    EXPECT_FALSE(hits.contains("/ads/ad.js")) << "blocked before the origin: " << hits.join(' ').toStdString();
}

} // namespace

TEST_F(BrowserEndToEnd, AFreshProfileLoadsThroughTheEngineDecryptedAndFilteredAcrossARestart)
{
    makeProfile();
    if (HasFatalFailure())
        return;
    const auto engineData = dir / "engine";
    QByteArray authority;
    {
        Site site(engineData, proxyPort);
        ASSERT_FALSE(site.caPath.isEmpty());
        {
            auto app = application();
            ASSERT_EQ(app->trustCertificate(site.caPath), std::nullopt);
            EXPECT_TRUE(app->isCertificateTrusted(site.caPath));
        } // the profiles' work is done before the application goes
        QFile ca(site.caPath);
        ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
        authority = ca.readAll();
        expectDecryptedAndFiltered(visit(site), site.hits);
    }

    // The application and the engine start again: the same authority, still
    // trusted, and protection's start gives the profiles the trust again.
    Site site(engineData, proxyPort);
    QFile ca(site.caPath);
    ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
    EXPECT_EQ(ca.readAll(), authority);
    {
        auto app = application();
        EXPECT_TRUE(app->isCertificateTrusted(site.caPath));
        app->trustCertificateInProfiles(site.caPath);
    }
    expectDecryptedAndFiltered(visit(site), site.hits);
}

TEST_F(BrowserEndToEnd, ChromiumInAKdeSessionFollowsTheSwitchThroughKioslaverc)
{
    const QString chromium = QStringLiteral("/usr/lib/chromium/chromium");
    if (!QFile::exists(chromium))
        GTEST_SKIP() << "chromium is not installed";
    const QString kioslaverc = home() + "/.config/kioslaverc";
    // The network-setup tool over a state file of the test's, in a KDE
    // session of the test's home; the session bus is not told.
    TempDir::write(dir / "state.json", R"({"services":[{"name":"Wired connection 1"}]})");
    TempDir::write(dir / "route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                                  "enp1s0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
    qputenv("OVELIX_NETWORKSETUP_STATE", QByteArray::fromStdString((dir / "state.json").string()));
    qputenv("OVELIX_NETWORKSETUP_GSETTINGS", "off");
    qputenv("OVELIX_NETWORKSETUP_NMCLI", "off");
    qputenv("OVELIX_NETWORKSETUP_DBUS_SEND", "off");
    qputenv("OVELIX_NETWORKSETUP_ROUTES", QByteArray::fromStdString((dir / "route").string()));
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    qputenv("XDG_CONFIG_HOME", (home() + "/.config").toUtf8());
    qunsetenv("PKEXEC_UID");

    Site site(dir / "engine", proxyPort);
    ASSERT_FALSE(site.caPath.isEmpty());
    ProcessNetworkSetupRunner runner(contents + "/Helpers/networksetup");
    FakeAdminPrompt admin;
    FakeUserDefaults defaults;
    LinuxDynamicStore desktop({dir / "route", {}, {}, QStringLiteral("KDE"), kioslaverc.toStdString()});
    NssTrustStore nss(home() + "/.pki/nssdb");
    SystemProxy application({runner, admin, defaults, desktop, nss});
    const QString pac = QStringLiteral("http://127.0.0.1:%1/proxy.pac").arg(proxyPort);
    ASSERT_EQ(application.enable(pac), std::nullopt);
    ASSERT_EQ(application.trustCertificate(site.caPath), std::nullopt);
    EXPECT_TRUE(application.isActive(pac));
    EXPECT_TRUE(application.desktopHasSwitchableProxy());
    EXPECT_EQ(application.bypassingService(pac), std::nullopt) << "KDE's setting points at the engine";

    QProcessEnvironment session = env;
    session.insert("XDG_CURRENT_DESKTOP", "KDE");
    session.insert("KDE_SESSION_VERSION", "5");
    QProcess browser;
    browser.setProcessEnvironment(session);
    browser.setStandardOutputFile(QProcess::nullDevice());
    browser.setStandardErrorFile(QProcess::nullDevice());
    startInGroup(browser, chromium,
                 {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                  // What the switches above leave calling out (engine/test/browser.cjs says which).
                  "--disable-features=NetworkTimeServiceQuerying", "--component-updater=url-source=http://127.0.0.1:1/",
                  "--gaia-url=http://127.0.0.1:1/",
                  "--user-data-dir=" + QString::fromStdString((dir / "chromium").string()),
                  "--virtual-time-budget=5000", "--dump-dom",
                  QStringLiteral("https://site.test:%1/index.html").arg(site.originPort)});
    const QUrlQuery report = site.report();
    stopGroup(browser);
    expectDecryptedAndFiltered(report, site.hits);
    EXPECT_EQ(site.askedElsewhere(), QStringList{}) << "Chromium's own services reached the engine";

    ASSERT_EQ(application.disable(pac), std::nullopt);
    EXPECT_FALSE(QFile::exists(kioslaverc)) << "the tool made it, and took it away again";
    for (const char* name : {"OVELIX_NETWORKSETUP_STATE", "OVELIX_NETWORKSETUP_GSETTINGS", "OVELIX_NETWORKSETUP_NMCLI",
                             "OVELIX_NETWORKSETUP_DBUS_SEND", "OVELIX_NETWORKSETUP_ROUTES", "XDG_CURRENT_DESKTOP"})
        qunsetenv(name);
}
