#include "app/shell/EngineControllerAdapter.h"
#include "app/shell/HalvonModel.h"
#include "app/ui/settings/FilteringLogView.h"
#include "app/ui/settings/HalvonSettingsView.h"
#include "platform/filepanels/fake/FakeFilePanels.h"
#include "platform/loginitem/fake/FakeLoginItemService.h"
#include "tests/app/shell/FakeModelParts.h"
#include "tests/app/ui/settings/SettingsPageFixture.h"
#include "tests/support/FreePort.h"
#include "tests/support/QtTestApp.h"

#include <QCheckBox>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

// A one-page web server on 127.0.0.1.
class LocalSite final : public QObject {
public:
    LocalSite()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
                                  "Connection: close\r\n\r\nhello");
                    socket->disconnectFromHost();
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

using ovelix::test::freePort;

} // namespace

// A request that a local client sends through the engine's proxy shows in
// the log page, blocked; Blocked Only hides the allowed one beside it.
TEST(SettingsEndToEnd, LogPageShowsWhatTheRealEngineBlocked)
{
    test::pagesApp();
    const Bundle bundle{std::filesystem::path(OVELIX_CONTENTS_DIR)};
    if (!bundle.resource("engine", "cjs") || !bundle.helper("node"))
        GTEST_SKIP() << "the bundle in " << OVELIX_CONTENTS_DIR << " holds no engine; build target ovelix_engine";

    test::TempDir dir;
    test::VirtualTime time;
    HalvonSettings stored;
    stored.proxyPort = freePort();
    stored.httpsFiltering = false;
    ASSERT_TRUE(stored.save(dir.path()));
    auto controller = std::make_unique<EngineController>(bundle, time);
    // The test turns the virtual clock far faster than the real engine works, so
    // a reply a loaded machine is slow to give would pass for a silent engine's
    // and be cut off (a lost configuration push is not sent again). That
    // time-out has tests of its own, on a clock nothing races.
    controller->setRequestTimeout(std::chrono::hours(24));
    EngineController* engine = controller.get();
    HalvonModel::Parts parts{std::make_unique<EngineControllerAdapter>(std::move(controller)),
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
    model->editSettings([](AppSettings& s) {
        s.enabledLists.clear();
        s.userRules = "||ads.invalid^";
    });
    model->start();
    auto spin = [&](auto done) {
        return test::waitFor([&] {
            time.advance(100ms);
            return done();
        });
    };
    ASSERT_TRUE(spin([&] { return engine->phase().kind() == EngineController::Phase::Kind::Running && engine->state(); }));
    model->setProtectionEnabled(true);
    ASSERT_TRUE(spin([&] {
        const auto config = engine->pendingConfig().value_or(QByteArray());
        return config.contains("ads.invalid") && config.contains("\"enabled\":true");
    }));
    // Filtering starts once the engine holds this configuration (it has
    // answered the test's own send of the same document, after the push) and
    // its rules are built: a request before that passes unfiltered.
    bool configured = false;
    engine->request("PUT", QStringLiteral("/config"), engine->pendingConfig(), nullptr,
                    [&](std::optional<QByteArray> reply) { configured = reply.has_value(); });
    ASSERT_TRUE(spin([&] { return configured; }));
    ASSERT_TRUE(spin([&] {
        return engine->state() && !engine->state()->updating && engine->state()->filters.networkFilters >= 1;
    }));

    FilteringLogView page(*model);
    page.resize(900, 500);
    page.show();

    LocalSite site;
    QNetworkAccessManager client;
    client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(stored.proxyPort)));
    auto get = [&](const QString& url) {
        QNetworkReply* reply = client.get(QNetworkRequest(QUrl(url)));
        EXPECT_TRUE(test::waitFor([&] { return reply->isFinished(); })) << url.toStdString();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status;
    };
    const QString allowed = QStringLiteral("http://127.0.0.1:%1/page").arg(site.port());
    EXPECT_EQ(get(allowed), 200);
    EXPECT_NE(get(QStringLiteral("http://ads.invalid/banner.js")), 200);

    auto shows = [&](const QString& url, const QString& action) {
        for (int row = 0; row < page.rows().rowCount(); ++row) {
            const LogEntry& e = page.rows().entryAt(row);
            if (e.url == url && e.action == action)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(spin([&] { return shows(QStringLiteral("http://ads.invalid/banner.js"), QStringLiteral("blocked")); }));
    ASSERT_TRUE(spin([&] {
        for (int row = 0; row < page.rows().rowCount(); ++row)
            if (page.rows().entryAt(row).url.startsWith(allowed))
                return true;
        return false;
    }));

    page.findChild<QCheckBox*>(QStringLiteral("onlyBlocked"))->click();
    bool anyAllowed = false;
    for (int row = 0; row < page.rows().rowCount(); ++row)
        anyAllowed = anyAllowed || page.rows().entryAt(row).url.startsWith(allowed);
    EXPECT_FALSE(anyAllowed);
    EXPECT_TRUE(shows(QStringLiteral("http://ads.invalid/banner.js"), QStringLiteral("blocked")));

    page.hide();
    model->shutdown();
    EXPECT_TRUE(spin([&] { return engine->phase().kind() == EngineController::Phase::Kind::Stopped; }));
}

namespace {

struct Machine : test::SettingsPageFixture {
    void TestBody() override {}
};

} // namespace

// A backup exported on one machine and imported on another, each with its
// own folders, leaves both with equal settings.
TEST(SettingsEndToEnd, ExportedBackupImportsIntoAnotherModel)
{
    test::pagesApp();
    Machine first;
    Machine second;
    first.SetUp();
    second.SetUp();
    first.model->editSettings([](AppSettings& s) {
        s.applyLevel(ProtectionLevel::strict, {"en-US", "fr-FR"});
        s.allowlist = {"bank.example", "shop.example"};
        s.userRules = "||ads.example^\nexample.com##.banner";
        s.autoUpdateHours = 48;
    });
    first.model->editHalvon([](HalvonSettings& h) {
        h.safeSearch = true;
        h.dnsProviderID = "quad9";
        h.trustedNetworks = {"Home"};
        h.userscripts = {UserscriptEntry{"us-7", "https://example.com/a.user.js", true}};
        h.excludedApps = {"/usr/bin/zoom"};
    });
    auto panels = std::make_shared<FakeFilePanels>();
    auto login = std::make_shared<FakeLoginItemService>();
    HalvonSettingsView exporter(*first.model, {login, panels, std::nullopt});
    HalvonSettingsView importer(*second.model, {login, panels, std::nullopt});
    const QString file = QString::fromStdString((first.dir.path() / "Ovelix Settings.json").string());

    exporter.exportSettings();
    panels->answer(file);
    importer.importSettings();
    panels->answer(file);
    // Decoded in the background, applied on the main thread.
    ASSERT_TRUE(test::waitFor([&] { return second.model->settings() == first.model->settings(); }));

    EXPECT_EQ(second.model->alert(), std::nullopt);
    EXPECT_TRUE(second.model->settings() == first.model->settings());
    EXPECT_TRUE(second.model->halvon() == first.model->halvon());
    // Saved in the second machine's own folder too.
    EXPECT_EQ(HalvonSettings::load(second.dir.path()), first.model->halvon());
}
