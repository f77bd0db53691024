#include "platform/updater/linux/FeedUpdaterFramework.h"

#include "core/Json.h"

#include "platform/userdefaults/fake/FakeUserDefaults.h"
#include "tests/support/VirtualTime.h"
#include "tests/support/QtTestApp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <vector>

using namespace ovelix;
using test::waitFor;
using namespace std::chrono_literals;

namespace {


// An Ed25519 key pair made for the test.
class SigningKey {
public:
    SigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

    QString publicKeyBase64() const
    {
        unsigned char raw[32];
        size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(m_key.get(), raw, &size);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), int(size)).toBase64());
    }

    QByteArray sign(const QByteArray& message) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get());
        unsigned char signature[64];
        size_t size = sizeof signature;
        EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.constData()),
                       size_t(message.size()));
        return QByteArray(reinterpret_cast<const char*>(signature), int(size));
    }

    QByteArray feed(const QByteArray& release) const { return feed(release, sign(release)); }
    static QByteArray feed(const QByteArray& release, const QByteArray& signature)
    {
        return QByteArray::fromStdString(
            Json{{"release", release.toStdString()}, {"signature", signature.toBase64().toStdString()}}.dump());
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// A feed server on 127.0.0.1 that answers every request with one response.
class FeedServer {
public:
    FeedServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_request += socket->readAll();
                    if (!m_request.contains("\r\n\r\n"))
                        return;
                    m_request.clear();
                    ++requests;
                    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: "
                                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/appcast.json").arg(m_server.serverPort()); }

    QByteArray status = "200 OK";
    QByteArray body;
    int requests = 0;

private:
    QTcpServer m_server;
    QByteArray m_request;
};

// A feed that never ends: after the headers it sends data as fast as the
// reader takes it, up to `limit` bytes, and counts what it handed over. With
// `holdBody` it sends the headers alone and waits.
class EndlessFeedServer {
public:
    explicit EndlessFeedServer(qint64 limit, bool announceLength, bool holdBody = false)
        : m_limit(limit), m_announceLength(announceLength), m_holdBody(holdBody)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().isEmpty() && !m_answered) {
                        m_answered = true;
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                      + (m_announceLength ? "Content-Length: " + QByteArray::number(m_limit) + "\r\n"
                                                          : QByteArray())
                                      + "Connection: close\r\n\r\n");
                        feed(socket);
                    }
                });
                QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { feed(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    closedByReader = sent < m_limit;
                    socket->deleteLater();
                });
            }
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/appcast.json").arg(m_server.serverPort()); }

    qint64 sent = 0;
    bool closedByReader = false;

private:
    void feed(QTcpSocket* socket)
    {
        static const QByteArray chunk(64 * 1024, ' ');
        while (!m_holdBody && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * chunk.size()
               && sent < m_limit) {
            socket->write(chunk);
            sent += chunk.size();
        }
        if (sent >= m_limit && socket->bytesToWrite() == 0)
            socket->disconnectFromHost();
    }

    qint64 m_limit;
    bool m_announceLength;
    bool m_holdBody;
    bool m_answered = false;
    QTcpServer m_server;
};

// Records every callback, in order.
class RecordingDelegate final : public UpdaterDelegateInterface {
public:
    void didFindValidUpdate(const UpdateItem& item) override { events.push_back("found " + item.displayVersionString); }
    void updaterDidNotFindUpdate() override { events.push_back("nothing"); }
    void userDidMakeChoice(UpdateUserChoice, const UpdateItem&, const UpdateUserState&) override {}
    bool willInstallUpdateOnQuit(const UpdateItem&, std::function<void()>) override { return true; }
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem&, bool) override { return true; }
    void standardUserDriverWillHandleShowingUpdate(bool, const UpdateItem& update, const UpdateUserState& state) override
    {
        events.push_back(QStringLiteral("show %1 %2").arg(update.displayVersionString,
                                                        state.userInitiated ? "asked" : "scheduled"));
    }

    QStringList events;
};

class FeedUpdaterFrameworkTest : public ::testing::Test {
protected:
    // Before the fixture (and its server) is made: sockets need the event loop.
    static void SetUpTestSuite() { ovelix::test::qtApp(); }

    std::unique_ptr<FeedUpdaterFramework> framework(QString url = {})
    {
        return std::make_unique<FeedUpdaterFramework>(
            FeedUpdaterFramework::Configuration{url.isEmpty() ? server.url() : url, key.publicKeyBase64(),
                                                QStringLiteral("34")},
            defaults, time, time);
    }

    SigningKey key;
    FeedServer server;
    FakeUserDefaults defaults;
    test::VirtualTime time;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(FeedUpdaterFrameworkTest, AcceptsOnlyFeedsSignedByTheKey)
{
    const QByteArray release = R"({"version": "1.3", "build": "40"})";
    const auto valid = FeedUpdaterFramework::verifiedRelease(key.feed(release), key.publicKeyBase64());
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->version, QStringLiteral("1.3"));
    EXPECT_EQ(valid->build, QStringLiteral("40"));

    SigningKey other;
    const QByteArray signature = key.sign(release);
    const struct {
        const char* name;
        QByteArray feed;
        QString publicKey;
    } refused[] = {
        {"another key's signature", other.feed(release), key.publicKeyBase64()},
        {"checked with another key", key.feed(release), other.publicKeyBase64()},
        {"release changed after signing", SigningKey::feed(R"({"version": "9.9", "build": "99"})", signature),
         key.publicKeyBase64()},
        {"signature cut short", SigningKey::feed(release, signature.left(63)), key.publicKeyBase64()},
        {"key not base64", key.feed(release), QStringLiteral("not*base64")},
        {"key of the wrong length", key.feed(release), QStringLiteral("AAAA")},
        {"signed release without a build", key.feed(R"({"version": "1.3"})"), key.publicKeyBase64()},
        {"signed release that is no object", key.feed(R"(["1.3", "40"])"), key.publicKeyBase64()},
        {"no signature", QByteArray::fromStdString(Json{{"release", release.toStdString()}}.dump()),
         key.publicKeyBase64()},
        {"not JSON", "<rss/>", key.publicKeyBase64()},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(FeedUpdaterFramework::verifiedRelease(c.feed, c.publicKey)) << c.name;
}

TEST_F(FeedUpdaterFrameworkTest, ComparesBuildsAndFeedAddresses)
{
    const struct {
        const char* candidate;
        const char* current;
        bool newer;
    } builds[] = {
        {"40", "34", true}, {"34", "34", false}, {"33", "34", false}, {"1.10", "1.9", true},
        {"1.2", "1.2.0", false}, {"1.2.1", "1.2", true}, {"x", "1", false}, {"2", "?", true},
    };
    for (const auto& c : builds)
        EXPECT_EQ(FeedUpdaterFramework::isNewerBuild(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;

    const struct {
        const char* url;
        bool accepted;
    } urls[] = {
        {"https://updates.example.com/appcast.json", true}, {"http://127.0.0.1:8080/feed", true},
        {"http://localhost/feed", true},                     {"http://updates.example.com/feed", false},
        {"file:///tmp/feed.json", false},                    {"https:///feed", false},
    };
    for (const auto& c : urls)
        EXPECT_EQ(FeedUpdaterFramework::isAcceptableFeedURL(QUrl(QString::fromLatin1(c.url))), c.accepted) << c.url;
}

TEST_F(FeedUpdaterFrameworkTest, ACheckReportsANewerSignedReleaseOrNothing)
{
    auto made = framework();
    auto controller = made->createStandardUpdaterController(true, delegate, delegate);
    EXPECT_EQ(controller->lastUpdateCheckDate(), std::nullopt);

    server.body = key.feed(R"({"version": "1.3", "build": "40"})");
    controller->checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return !delegate->events.isEmpty(); }));
    EXPECT_EQ(delegate->events, (QStringList{"found 1.3", "show 1.3 asked"}));
    ASSERT_TRUE(controller->lastUpdateCheckDate());
    EXPECT_EQ(referenceSeconds(*controller->lastUpdateCheckDate()), referenceSeconds(time.now()));

    delegate->events.clear();
    server.body = key.feed(R"({"version": "1.2", "build": "34"})");
    controller->checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return !delegate->events.isEmpty(); }));
    EXPECT_EQ(delegate->events, QStringList{"nothing"});
}

TEST_F(FeedUpdaterFrameworkTest, FailedChecksReportNothingAndAreRetriedLater)
{
    defaults.setBool(FeedUpdaterFramework::kAutomaticChecksKey, true);
    auto made = framework();
    auto controller = made->createStandardUpdaterController(true, delegate, delegate);
    EXPECT_EQ(time.nextDelay(), 0ms) << "never checked: due at once";
    SigningKey other;
    const struct {
        QByteArray status;
        QByteArray body;
    } failures[] = {
        {"200 OK", other.feed(R"({"version": "6.6", "build": "66"})")},
        {"404 Not Found", key.feed(R"({"version": "1.3", "build": "40"})")},
        {"200 OK", "{"},
    };
    int expectedRequests = 0;
    for (const auto& f : failures) {
        ++expectedRequests;
        server.status = f.status;
        server.body = f.body;
        time.runDue();
        // A finished check schedules the next one; after a failure an hour on.
        ASSERT_TRUE(waitFor([&] { return time.nextDelay() == std::chrono::milliseconds(1h); }))
            << f.status.toStdString();
        EXPECT_TRUE(delegate->events.isEmpty()) << f.status.toStdString();
        EXPECT_EQ(controller->lastUpdateCheckDate(), std::nullopt);
        EXPECT_EQ(server.requests, expectedRequests);
        time.advance(1h);
    }
}

// A feed larger than the limit is cut off at the limit, not buffered whole
// first: the reader hangs up long before the server has sent it all. One that
// announces a length over the limit is refused at its headers, without
// waiting for a body that may be slow to come.
TEST_F(FeedUpdaterFrameworkTest, AnOversizedFeedIsCutOffAtTheLimit)
{
    defaults.setBool(FeedUpdaterFramework::kAutomaticChecksKey, true);
    struct Case {
        const char* name;
        bool announceLength;
        bool holdBody;
    } cases[] = {
        {"without a length", false, false},
        {"with a length", true, false},
        {"with a length and the body held back", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessFeedServer endless(256 << 20, c.announceLength, c.holdBody);
        auto made = framework(endless.url());
        auto controller = made->createStandardUpdaterController(true, delegate, delegate);
        time.runDue();
        // A held-back body is given up at its headers; a reader that waited
        // for it would be ended only by the 30 s transfer time-out, so that
        // wait alone stops short of it (a refusal at the headers takes
        // milliseconds, even on a loaded machine).
        ASSERT_TRUE(waitFor([&] { return endless.closedByReader; }, c.holdBody ? 20000 : test::kHangLimitMs));
        ASSERT_TRUE(waitFor([&] { return time.nextDelay() == std::chrono::milliseconds(1h); }));
        EXPECT_TRUE(delegate->events.isEmpty());
        EXPECT_EQ(controller->lastUpdateCheckDate(), std::nullopt);
        EXPECT_LT(endless.sent, 32 << 20);
    }
}

TEST_F(FeedUpdaterFrameworkTest, SettingsLiveInUserDefaultsAndDriveAutomaticChecks)
{
    auto made = framework();
    {
        auto first = made->createStandardUpdaterController(true, delegate, delegate);
        EXPECT_FALSE(first->automaticallyChecksForUpdates());
        EXPECT_EQ(time.pendingCount(), 0u) << "no automatic checks while they are off";
        first->setAutomaticallyDownloadsUpdates(true);
    }
    EXPECT_EQ(defaults.boolValue(FeedUpdaterFramework::kAutomaticDownloadsKey), true);
    EXPECT_EQ(time.pendingCount(), 0u);

    // The last check was 23 hours ago: the next one falls due in an hour.
    defaults.setBool(FeedUpdaterFramework::kAutomaticChecksKey, true);
    defaults.setDouble(FeedUpdaterFramework::kLastCheckKey, referenceSeconds(time.now() - 23h));
    server.body = key.feed(R"({"version": "1.3", "build": "40"})");
    auto controller = made->createStandardUpdaterController(true, delegate, delegate);
    EXPECT_TRUE(controller->automaticallyChecksForUpdates());
    EXPECT_TRUE(controller->automaticallyDownloadsUpdates());
    time.advance(59min);
    EXPECT_EQ(server.requests, 0);
    time.advance(1min);
    ASSERT_TRUE(waitFor([&] { return delegate->events.size() == 2; }));
    EXPECT_EQ(delegate->events, (QStringList{"found 1.3", "show 1.3 scheduled"}));
    EXPECT_EQ(time.nextDelay(), std::chrono::milliseconds(24h)) << "the next one a day later";

    controller->setAutomaticallyChecksForUpdates(false);
    EXPECT_EQ(time.pendingCount(), 0u);
    controller.reset();
}

TEST_F(FeedUpdaterFrameworkTest, PlainHttpFeedsElsewhereAreNeverFetched)
{
    auto made = framework(QStringLiteral("http://updates.example.com/appcast.json"));
    auto controller = made->createStandardUpdaterController(true, delegate, delegate);
    controller->checkForUpdates();
    QCoreApplication::processEvents();
    EXPECT_TRUE(delegate->events.isEmpty());
}

} // namespace
