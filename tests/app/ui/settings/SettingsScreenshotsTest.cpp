// Writes a picture of each settings page with realistic content to
// build/screenshots/, for a person to look at.
#include "app/ui/settings/FilteringLogView.h"
#include "app/ui/settings/HalvonAllowlistView.h"
#include "app/ui/settings/HalvonAppsView.h"
#include "app/ui/settings/HalvonDNSView.h"
#include "app/ui/settings/HalvonExtensionsView.h"
#include "app/ui/settings/HalvonExtraBlockingView.h"
#include "app/ui/settings/HalvonHTTPSView.h"
#include "app/ui/settings/HalvonPrivacyView.h"
#include "app/ui/settings/HalvonSettingsView.h"
#include "app/ui/settings/HalvonUserRulesView.h"
#include "core/DNSProvider.h"
#include "platform/filepanels/fake/FakeFilePanels.h"
#include "platform/loginitem/fake/FakeLoginItemService.h"
#include "tests/app/ui/settings/SettingsPageFixture.h"

#include <QAbstractButton>
#include <QDir>
#include <QTableView>

using namespace ovelix;

namespace {

// Gives every page the same realistic content by filling the model and its fakes once, before the
// test body runs. Pages then need only be built on the model and passed to save().
struct SettingsScreenshotsTest : test::SettingsPageFixture {
    void SetUp() override
    {
        // Has to come first: it creates the model and the fakes that the lines below write to.
        SettingsPageFixture::SetUp();
        AppSettings s = model->settings();
        // The level is applied before the single fields are set, so nothing it changes can
        // overwrite them.
        s.applyLevel(ProtectionLevel::standard, languages);
        s.allowlist = {"bank.example", "intranet.example.org", "shop.example"};
        s.userRules = "||ads.example.com^\nexample.com##.sponsored-box\nnews.example##div:has-text(Sponsored)\n"
                      "@@||cdn.example.net^$script\n";
        model->setSettings(s);
        // A second settings object, read and stored apart from the AppSettings above.
        HalvonSettings h = model->halvon();
        // The ids are the keys under which the engine state below reports on each script. The
        // third is switched off and gets an error there in place of a name and version, so the
        // page has a failed entry to show beside two good ones.
        h.userscripts = {
            UserscriptEntry{"us-1", "https://scripts.example.com/dark-mode.user.js", true},
            UserscriptEntry{"us-2", "https://scripts.example.com/no-autoplay.user.js", true},
            UserscriptEntry{"us-3", "https://broken.example/missing.user.js", false},
        };
        h.httpsExclusions.push_back("mybank.example");
        h.dnsProviderID = "quad9";
        h.dnsOnlyUntrusted = true;
        h.trustedNetworks = {"Home", "Office 5G"};
        h.excludedApps = {"/usr/bin/zoom"};
        model->setHalvon(h);
        wifi->undetermined = false;
        wifi->status = 3;
        // The same name is in trustedNetworks above, so the current network is one of the trusted
        // ones. The fake's fields are set before refreshCurrentNetwork(), which has the model look
        // at them again.
        wifi->name = QStringLiteral("Home");
        model->refreshCurrentNetwork();

        EngineState state;
        state.version = QStringLiteral("0.9.4");
        state.ca = {QStringLiteral("/ca.pem"), QStringLiteral("5E:1A:93:0C:44:7B:D2:91:0F:6A:3C:88:12:EF:45:90:"
                                                                "AB:CD:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB"),
                    QStringLiteral("Ovelix Personal CA 5E1A")};
        state.passthroughHosts = {QStringLiteral("api.pinned-app.example")};
        state.userscripts[QStringLiteral("us-1")] = {QStringLiteral("Dark Mode Everywhere"), QStringLiteral("2.3.1"), {}};
        state.userscripts[QStringLiteral("us-2")] = {QStringLiteral("No Autoplay"), QStringLiteral("1.0"), {}};
        state.userscripts[QStringLiteral("us-3")] = {QString(), QString(), QStringLiteral("HTTP 404 from broken.example")};
        state.dns = {true, 18234, 1207, 3};
        // Hands over the finished document, marks the engine as running and tells the model, so
        // all fields must be filled in before this call.
        engineState(state);
        // Set before the call below, so the fake already reports trust while trustCertificate()
        // runs.
        capture->trusted = true;
        model->trustCertificate();
    }

    // Shows the page at a fixed size, lets queued refreshes run and only then takes the picture,
    // since an earlier grab could miss content that is still on its way. The check fails only when
    // the file cannot be written; the picture itself is not compared with anything. A picture of
    // the same name from an earlier run is replaced.
    void save(QWidget& page, const QString& name, QSize size = {820, 680})
    {
        page.resize(size);
        page.show();
        settle();
        // The macro is joined to the folder name at compile time, so it has to be defined as a
        // string literal.
        const QString folder = QStringLiteral(OVELIX_BINARY_DIR "/screenshots");
        QDir().mkpath(folder);
        EXPECT_TRUE(page.grab().save(folder + u'/' + name + QStringLiteral(".png"))) << name.toStdString();
    }
};

// Builds 60 log entries by going through the ten sample rows six times, with rising sequence
// numbers and times.
QList<LogEntry> filledLog()
{
    struct Row {
        const char* action;
        const char* app;
        const char* type;
        const char* url;
        const char* rule;
    };
    // A null type or rule means that the entry has none.
    const Row rows[] = {
        {"allowed", "Firefox", "main_frame", "https://news.example/world/2026/01/01/story.html", nullptr},
        {"blocked", "Firefox", "script", "https://ads.tracker-network.example/pixel.js?id=8812", "||tracker-network.example^"},
        {"modified", "Firefox", "xmlhttprequest", "https://news.example/api/comments?utm_source=feed", "$removeparam=utm_source"},
        {"allowed", "Firefox", "stylesheet", "https://cdn.news.example/css/site.css", nullptr},
        {"redirected", "Chromium", "script", "https://www.googletagmanager.example/gtm.js", "||googletagmanager.example^$script,redirect=noop.js"},
        {"tunnel", "Signal", nullptr, "https://chat.signal.example:443", nullptr},
        {"allowlisted", "Firefox", "image", "https://shop.example/images/banner.png", "@@||shop.example^"},
        {"error", "curl", nullptr, "https://unreachable.example/", nullptr},
        {"blocked", "Chromium", "image", "https://pixel.ads.example/1x1.gif", "/1x1.gif"},
        {"allowed", "Thunderbird", "other", "https://mail.example/sync", nullptr},
    };
    QList<LogEntry> out;
    for (int i = 0; i < 60; ++i) {
        // The 10 has to match the number of rows above. For example, i = 14 takes row 4, the
        // redirected script.
        const Row& r = rows[i % 10];
        LogEntry e;
        e.seq = i + 1;
        // Entries are 1700 apart, so the last one, at i = 59, lies 100300 after the first.
        e.time = 1767249245000.0 + i * 1700;
        e.action = QString::fromUtf8(r.action);
        e.url = QString::fromUtf8(r.url);
        e.app = QString::fromUtf8(r.app);
        // Skipped for null, which leaves the field as LogEntry starts it.
        if (r.type)
            e.type = QString::fromUtf8(r.type);
        if (r.rule)
            e.rule = QString::fromUtf8(r.rule);
        e.source = QStringLiteral("https://news.example/");
        out.append(e);
    }
    return out;
}

// Builds an app report in which only Firefox has domains, one for each of five categories, and the
// last app has no traffic at all. This gives the page both an entry to expand and an empty one.
AppsReport weekReport()
{
    AppsReport r;
    r.days = {QStringLiteral("2025-12-26"), QStringLiteral("2026-01-01")};
    // The first two totals are sums over the apps below: 30112 + 12020 + 3101 + 2560 + 418 + 0 =
    // 48211, and 6120 + 3302 + 410 + 41 + 1 + 0 = 9874. Changing an app's figures means changing
    // these too.
    r.totals = {48211, 9874, 5, 312};
    auto domain = [](const char* d, qint64 n, const char* c) {
        return AppsReport::Domain{QString::fromUtf8(d), n, QString::fromUtf8(c)};
    };
    r.apps = {
        {QStringLiteral("Firefox"), QStringLiteral("/usr/lib/firefox/firefox"), 30112, 6120,
         {domain("ads.tracker-network.example", 2210, "ads"), domain("metrics.example", 1300, "privacy"),
          domain("malware-cdn.example", 12, "security"), domain("popups.example", 410, "annoyances"),
          domain("my-blocked.example", 95, "custom")},
         148},
        {QStringLiteral("Chromium"), QStringLiteral("/usr/lib/chromium/chromium"), 12020, 3302, {}, 97},
        {QStringLiteral("Thunderbird"), QStringLiteral("/usr/bin/thunderbird"), 3101, 410, {}, 21},
        {QStringLiteral("Spotify"), QStringLiteral("/usr/share/spotify/spotify"), 2560, 41, {}, 6},
        {QStringLiteral("curl"), QStringLiteral("/usr/bin/curl"), 418, 1, {}, 1},
        {QStringLiteral("Signal"), QStringLiteral("/opt/Signal/signal-desktop"), 0, 0, {}, 0},
    };
    return r;
}

} // namespace

// Each page lives in a block of its own and is destroyed before the next one is built, so only one
// at a time reacts to the shared model and fakes.
TEST_F(SettingsScreenshotsTest, EveryPage)
{
    {
        // The login item's status is set before the page is built, so the page can show it from
        // the start.
        auto login = std::make_shared<FakeLoginItemService>();
        login->current = LoginItemService::Status::enabled;
        HalvonSettingsView page(*model, {login, std::make_shared<FakeFilePanels>(), nlohmann::json("1.0")});
        save(page, QStringLiteral("settings-general"), {820, 1700});
    }
    {
        HalvonExtraBlockingView page(*model);
        save(page, QStringLiteral("settings-extra-blocking"), {820, 1100});
    }
    {
        FilteringLogView page(*model);
        page.resize(980, 680);
        page.show();
        // The entries come from the fake engine's answer, so the page is shown first, then
        // answered, and a row is selected only once there are rows. save() shows the page again,
        // which changes nothing by then.
        engine->answerEntries(filledLog());
        page.findChild<QTableView*>(QStringLiteral("table"))->selectRow(4);
        save(page, QStringLiteral("settings-filtering-log"), {980, 680});
    }
    {
        HalvonAppsView page(*model);
        page.resize(820, 900);
        page.show();
        engine->answerReport(weekReport());
        settle();
        // The path is Firefox's in weekReport(), the one app with domains to unfold. The settle()
        // before it lets the report reach the page first.
        page.toggleExpanded(QStringLiteral("/usr/lib/firefox/firefox"));
        save(page, QStringLiteral("settings-apps"), {820, 900});
    }
    {
        HalvonUserRulesView page(*model);
        save(page, QStringLiteral("settings-user-rules"));
    }
    {
        HalvonAllowlistView page(*model);
        save(page, QStringLiteral("settings-allowlist"));
    }
    {
        HalvonPrivacyView page(*model);
        save(page, QStringLiteral("settings-tracking-protection"), {820, 1000});
    }
    {
        HalvonHTTPSView page(*model);
        save(page, QStringLiteral("settings-https"), {820, 1300});
    }
    {
        HalvonDNSView page(*model);
        save(page, QStringLiteral("settings-dns"), {820, 900});
    }
    {
        HalvonExtensionsView page(*model);
        save(page, QStringLiteral("settings-extensions"), {820, 700});
    }
}
