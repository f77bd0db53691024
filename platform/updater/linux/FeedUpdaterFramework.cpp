/*
 * Downloads the update feed, verifies its signature and tells the delegate whether the release in
 * it is newer than the running build. A check goes from check() through takeBody() to finished(),
 * which calls verifiedRelease() and isNewerBuild() and then schedules the next automatic check.
 * Manual and timed checks share one reply in flight. The controller borrows its configuration and
 * network manager from the framework object, which must therefore outlive it. Reply and timer
 * callbacks test a shared flag first, because they can run when the controller is already gone.
 */
#include "platform/updater/linux/FeedUpdaterFramework.h"

#include "core/Json.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace ovelix {

namespace {

constexpr int kTimeoutMs = 30000;
// 1 << 20 is 1048576 bytes. A body of exactly that size is accepted; one byte more is refused.
constexpr qint64 kMaxFeedBytes = 1 << 20;

// A raw Ed25519 public key has 32 bytes and a signature 64, so empty or cut input is refused
// before OpenSSL sees it. A failed allocation or setup also counts as not valid.
bool verifyEd25519(const QByteArray& rawKey, const QByteArray& message, const QByteArray& signature)
{
    if (rawKey.size() != 32 || signature.size() != 64)
        return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(rawKey.constData()),
                                                size_t(rawKey.size()));
    if (!key)
        return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool valid = false;
    // The digest argument stays null because Ed25519 does its own hashing. That is also why the
    // message goes in whole, in one call.
    if (context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1) {
        // Only 1 means a match. Errors can come back as negative numbers, which a plain truth test
        // would take for success.
        valid = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()),
                                 size_t(signature.size()),
                                 reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()))
            == 1;
    }
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return valid;
}

// Whitespace at the ends is tolerated, such as a line feed after a key, but a foreign character
// inside yields none. Empty text decodes to empty bytes, which verifyEd25519 then refuses by size.
std::optional<QByteArray> strictBase64(const QString& text)
{
    const auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

class FeedController final : public StandardUpdaterController {
public:
    FeedController(const FeedUpdaterFramework::Configuration& configuration, UserDefaults& defaults,
                   Scheduler& scheduler, const Clock& clock, QNetworkAccessManager& network,
                   std::shared_ptr<UpdaterDelegateInterface> delegate)
        : m_configuration(configuration)
        , m_defaults(defaults)
        , m_scheduler(scheduler)
        , m_clock(clock)
        , m_network(network)
        , m_delegate(std::move(delegate))
        , m_alive(std::make_shared<bool>(true))
    {
    }

    ~FeedController() override
    {
        *m_alive = false;
        m_scheduler.cancel(m_scheduled);
        // abort() emits finished while this destructor is still running. The flag is already false
        // by then, so the handler releases the reply and leaves the controller alone.
        if (m_reply)
            m_reply->abort();
    }

    void start() { scheduleAutomaticCheck(); }

    void checkForUpdates() override { check(true); }

    bool automaticallyChecksForUpdates() const override
    {
        return m_defaults.boolValue(FeedUpdaterFramework::kAutomaticChecksKey).value_or(false);
    }
    void setAutomaticallyChecksForUpdates(bool on) override
    {
        m_defaults.setBool(FeedUpdaterFramework::kAutomaticChecksKey, on);
        scheduleAutomaticCheck();
    }
    bool automaticallyDownloadsUpdates() const override
    {
        return m_defaults.boolValue(FeedUpdaterFramework::kAutomaticDownloadsKey).value_or(false);
    }
    void setAutomaticallyDownloadsUpdates(bool on) override
    {
        m_defaults.setBool(FeedUpdaterFramework::kAutomaticDownloadsKey, on);
    }
    std::optional<Date> lastUpdateCheckDate() const override
    {
        const auto seconds = m_defaults.doubleValue(FeedUpdaterFramework::kLastCheckKey);
        if (!seconds)
            return std::nullopt;
        return dateFromReferenceSeconds(*seconds);
    }

private:
    // The next automatic check falls due one interval after the last one.
    void scheduleAutomaticCheck()
    {
        m_scheduler.cancel(m_scheduled);
        m_scheduled = 0;
        if (!automaticallyChecksForUpdates())
            return;
        // With no attempt made yet, a last check 10 hours ago gives a delay of 14 hours. One 30
        // hours ago was due 6 hours ago, which the clamp below turns into 0, and no recorded check
        // at all means now.
        auto due = m_clock.now();
        if (const auto last = lastUpdateCheckDate())
            due = *last + FeedUpdaterFramework::kCheckInterval;
        // A feed that cannot be reached is tried again later, not at once.
        if (m_lastAttempt)
            due = std::max(due, *m_lastAttempt + FeedUpdaterFramework::kRetryInterval);
        const auto delay = std::max(std::chrono::milliseconds(0),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(due - m_clock.now()));
        // The weak reference fails to lock once the controller is destroyed, and the flag is false
        // while its destructor runs. The reply handlers use the same test.
        m_scheduled = m_scheduler.schedule(delay, [this, alive = std::weak_ptr<bool>(m_alive)] {
            if (alive.lock() && *alive.lock()) {
                m_scheduled = 0;
                check(false);
            }
        });
    }

    void check(bool userInitiated)
    {
        if (m_reply) {
            // A manual request made during an automatic check joins it and marks the result as
            // asked for by the user. An automatic request cannot take that mark away.
            m_userInitiated = m_userInitiated || userInitiated;
            return; // one check at a time
        }
        m_userInitiated = userInitiated;
        // Set before anything can fail, so that even a refused URL pushes the next automatic check
        // back by the retry interval.
        m_lastAttempt = m_clock.now();
        const QUrl url(m_configuration.feedURL.trimmed());
        if (!FeedUpdaterFramework::isAcceptableFeedURL(url)) {
            scheduleAutomaticCheck();
            return;
        }
        QNetworkRequest request(url);
        // A stalled transfer ends as an error in the finished handler. Without a limit m_reply
        // could stay set and block every later check.
        request.setTransferTimeout(kTimeoutMs);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        m_reply = m_network.get(request);
        m_body.clear();
        // The body is taken as it arrives and the transfer is cut at the
        // limit, so a feed that never ends costs no more than the limit.
        QObject::connect(m_reply, &QNetworkReply::metaDataChanged, m_reply, [reply = m_reply] {
            // This handler touches the reply alone, so it needs no alive test. A feed that
            // declares no length is caught by takeBody() instead.
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > kMaxFeedBytes)
                reply->abort();
        });
        QObject::connect(m_reply, &QNetworkReply::readyRead, m_reply,
                         [this, reply = m_reply, alive = std::weak_ptr<bool>(m_alive)] {
                             const auto owner = alive.lock();
                             if (owner && *owner)
                                 takeBody(reply);
                         });
        QObject::connect(m_reply, &QNetworkReply::finished, m_reply,
                         [this, reply = m_reply, alive = std::weak_ptr<bool>(m_alive)] {
                             // Comes before the alive test so that the reply is released even
                             // without a controller. Deleting it directly would destroy the object
                             // that is emitting this signal.
                             reply->deleteLater();
                             const auto owner = alive.lock();
                             if (!owner || !*owner)
                                 return;
                             // Cleared before finished(), so a delegate that asks for a check from
                             // its callback starts a new one instead of joining the transfer that
                             // has ended.
                             m_reply = nullptr;
                             finished(reply);
                         });
    }

    void takeBody(QNetworkReply* reply)
    {
        // One byte beyond the limit is allowed in, which tells an oversized body from one that
        // just fits. With 1048570 bytes held, at most 7 more are read.
        m_body += reply->read(kMaxFeedBytes + 1 - m_body.size());
        // abort() runs the finished handler from inside this call, and that clears m_body, so no
        // code after it may rely on the body. A reply that has already finished is not aborted
        // again.
        if (m_body.size() > kMaxFeedBytes && reply->isRunning())
            reply->abort();
    }

    void finished(QNetworkReply* reply)
    {
        const bool ok = reply->error() == QNetworkReply::NoError
            && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        if (ok)
            takeBody(reply);
        const QByteArray body = ok ? std::exchange(m_body, {}) : QByteArray();
        m_body.clear();
        const auto release = ok && body.size() <= kMaxFeedBytes
            ? FeedUpdaterFramework::verifiedRelease(body, m_configuration.publicKey)
            : std::nullopt;
        if (release) {
            // Only a check that reached a genuine feed counts as a check.
            m_defaults.setDouble(FeedUpdaterFramework::kLastCheckKey, referenceSeconds(m_clock.now()));
            if (FeedUpdaterFramework::isNewerBuild(release->build, m_configuration.currentBuild)) {
                const UpdateItem item{release->version};
                m_delegate->didFindValidUpdate(item);
                m_delegate->standardUserDriverWillHandleShowingUpdate(true, item, UpdateUserState{m_userInitiated});
            } else {
                m_delegate->updaterDidNotFindUpdate();
            }
        }
        // Runs after success and failure alike. A new last-check date puts the next check a day
        // away; without one the retry interval after the attempt is the least delay.
        scheduleAutomaticCheck();
    }

    const FeedUpdaterFramework::Configuration& m_configuration;
    UserDefaults& m_defaults;
    Scheduler& m_scheduler;
    const Clock& m_clock;
    QNetworkAccessManager& m_network;
    std::shared_ptr<UpdaterDelegateInterface> m_delegate;
    std::shared_ptr<bool> m_alive;
    QNetworkReply* m_reply = nullptr;
    QByteArray m_body; // of the reply in flight, at most one byte over the limit
    bool m_userInitiated = false;
    // Kept in memory only, so after a restart an overdue check runs at once even if the last
    // attempt failed.
    std::optional<Date> m_lastAttempt;
    Scheduler::TaskId m_scheduled = 0;
};

} // namespace

FeedUpdaterFramework::FeedUpdaterFramework(Configuration configuration, UserDefaults& defaults, Scheduler& scheduler,
                                           const Clock& clock)
    : m_configuration(std::move(configuration))
    , m_defaults(defaults)
    , m_scheduler(scheduler)
    , m_clock(clock)
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    // The feed is fetched directly, even when a proxy is set for the application.
    m_network->setProxy(QNetworkProxy::NoProxy);
}

FeedUpdaterFramework::~FeedUpdaterFramework() = default;

// The second delegate is ignored; the first receives all callbacks. Without startingUpdater no
// timer is set until the automatic-check setting is written or a requested check ends.
std::unique_ptr<StandardUpdaterController> FeedUpdaterFramework::createStandardUpdaterController(
    bool startingUpdater, std::shared_ptr<UpdaterDelegateInterface> updaterDelegate,
    std::shared_ptr<UpdaterDelegateInterface>)
{
    auto controller = std::make_unique<FeedController>(m_configuration, m_defaults, m_scheduler, m_clock, *m_network,
                                                       std::move(updaterDelegate));
    if (startingUpdater)
        controller->start();
    return controller;
}

// The release travels as a JSON string, so the signature covers its exact bytes and no canonical
// JSON form is needed. The inner record is parsed only once the signature holds, so version and
// build cannot come from unsigned text.
std::optional<FeedUpdaterFramework::Release> FeedUpdaterFramework::verifiedRelease(const QByteArray& feed,
                                                                                   const QString& publicKey)
{
    const auto document = parseJson(std::string_view(feed.constData(), size_t(feed.size())));
    if (!document || !document->is_object())
        return std::nullopt;
    std::string releaseText;
    std::string signatureText;
    JsonRecordReader outer(*document);
    outer.required("release", releaseText).required("signature", signatureText);
    const auto key = strictBase64(publicKey);
    const auto signature = strictBase64(QString::fromStdString(signatureText));
    if (!outer.ok() || !key || !signature
        || !verifyEd25519(*key, QByteArray::fromStdString(releaseText), *signature))
        return std::nullopt;

    const auto releaseJson = parseJson(releaseText);
    if (!releaseJson || !releaseJson->is_object())
        return std::nullopt;
    std::string version;
    std::string build;
    JsonRecordReader inner(*releaseJson);
    inner.required("version", version).required("build", build);
    if (!inner.ok())
        return std::nullopt;
    return Release{QString::fromStdString(version), QString::fromStdString(build)};
}

// QUrl returns scheme and host in lower case and an IPv6 host without its brackets, so these plain
// comparisons are enough.
bool FeedUpdaterFramework::isAcceptableFeedURL(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    const QString host = url.host();
    return url.scheme() == QLatin1String("http")
        && (host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") || host == QLatin1String("localhost"));
}

// "1.10" is newer than "1.9" because 10 > 9 as numbers, while "2" and "2.0" are equal and so not
// newer.
bool FeedUpdaterFramework::isNewerBuild(const QString& candidate, const QString& current)
{
    const auto parts = [](const QString& build) -> std::optional<std::vector<qulonglong>> {
        std::vector<qulonglong> numbers;
        // An empty part does not convert, so "1..2" and an empty build are both unreadable.
        for (const QString& part : build.trimmed().split(u'.')) {
            bool ok = false;
            const qulonglong n = part.toULongLong(&ok);
            if (!ok)
                return std::nullopt;
            numbers.push_back(n);
        }
        return numbers;
    };
    const auto a = parts(candidate);
    if (!a)
        return false; // a build we cannot read is never offered
    // An unreadable running build counts as 0, so a readable candidate above 0 is offered.
    const auto b = parts(current).value_or(std::vector<qulonglong>{0});
    for (size_t i = 0; i < std::max(a->size(), b.size()); ++i) {
        const qulonglong x = i < a->size() ? (*a)[i] : 0;
        const qulonglong y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

} // namespace ovelix
