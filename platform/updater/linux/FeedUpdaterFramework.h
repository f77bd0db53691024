#pragma once

#include "core/Clock.h"
#include "core/Scheduler.h"
#include "core/UserDefaults.h"
#include "platform/updater/Interface.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QUrl;

namespace ovelix {

// The updater on Linux. It is made only when the bundle names an update feed
// and a signing key, and it checks for updates: it downloads the feed, accepts
// it only with a valid Ed25519 signature by that key, and offers the release
// when its build is newer than the running one. Downloading and installing
// are left to the user (the offer names the version); the two automatic
// settings and the last-check date live in user defaults.
//
// Feed: {"release": "<release JSON as text>", "signature": "<base64 Ed25519
// signature of the release text's UTF-8 bytes>"}; release: {"version":
// "1.3", "build": "40"}. The key is the base64 of the raw 32-byte public key.
class FeedUpdaterFramework final : public UpdaterFramework {
public:
    // User-defaults keys.
    static constexpr const char* kAutomaticChecksKey = "ovelix.updates.automaticChecks";
    static constexpr const char* kAutomaticDownloadsKey = "ovelix.updates.automaticDownloads";
    static constexpr const char* kLastCheckKey = "ovelix.updates.lastCheck"; // seconds since 2001
    static constexpr std::chrono::hours kCheckInterval{24};
    static constexpr std::chrono::hours kRetryInterval{1}; // after a check that failed

    struct Configuration {
        QString feedURL;
        QString publicKey;    // base64 of the raw Ed25519 public key
        QString currentBuild; // the running build ("CFBundleVersion")
    };

    // Everything handed in must outlive the controllers made here.
    FeedUpdaterFramework(Configuration configuration, UserDefaults& defaults, Scheduler& scheduler,
                         const Clock& clock = SystemClock::shared());
    ~FeedUpdaterFramework() override;

    std::unique_ptr<StandardUpdaterController> createStandardUpdaterController(
        bool startingUpdater, std::shared_ptr<UpdaterDelegateInterface> updaterDelegate,
        std::shared_ptr<UpdaterDelegateInterface> userDriverDelegate) override;

    // What a downloaded feed offers; none for a feed that is malformed or not
    // signed by `publicKey`. Exposed for tests.
    struct Release {
        QString version;
        QString build;
    };
    static std::optional<Release> verifiedRelease(const QByteArray& feed, const QString& publicKey);
    // True when dotted build `candidate` is newer than `current` (numeric
    // parts compared in turn; a missing part counts as 0).
    static bool isNewerBuild(const QString& candidate, const QString& current);
    // The feed is fetched over https only (plain http only on this computer);
    // the signature guards its content either way.
    static bool isAcceptableFeedURL(const QUrl& url);

private:
    Configuration m_configuration;
    UserDefaults& m_defaults;
    Scheduler& m_scheduler;
    const Clock& m_clock;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

} // namespace ovelix
