#include "platform/transparentproxy/linux/TunnelPreferences.h"

#include "platform/systemextensions/linux/ExtensionRegistry.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"
#include "tests/support/Processes.h"
#include "tests/support/QtTestApp.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace ovelix;
using test::waitFor;
using test::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr const char* kID = "com.ovelix.halvon.Proxy";

// Stands in for the extension daemon and speaks its start-up contract: reads
// the port from the configuration, reports through the status file, ends on
// SIGTERM (unless the configuration asks it to be stubborn).
constexpr const char* kStandIn = R"(#!/bin/sh
while [ $# -gt 0 ]; do
  case "$1" in
    --detach) detach=1; shift ;;
    --application) app="$2"; shift 2 ;;
    --configuration) cfg="$2"; shift 2 ;;
    --status) st="$2"; shift 2 ;;
    *) exit 64 ;;
  esac
done
if [ -n "$detach" ]; then
  "$0" --application "$app" --configuration "$cfg" --status "$st" </dev/null >/dev/null 2>&1 &
  echo $!
  exit 0
fi
say() { printf '{"status":"%s","pid":%s%s}' "$1" "$$" "$2" > "$st.new" && mv -f "$st.new" "$st"; }
say connecting
port=$(sed -n 's/.*"enginePort":\([0-9][0-9]*\).*/\1/p' "$cfg")
if [ -z "$port" ]; then say disconnected ',"error":"no engine port"'; exit 1; fi
printf '%s' "$port" > "$st.port"
if grep -q '"stubborn":true' "$cfg"; then trap '' TERM; else trap 'say disconnecting; say disconnected; exit 0' TERM; fi
say connected
while :; do
  if grep -q '"readsStopRequests":true' "$cfg" && [ -e "$(dirname "$st")/stop" ]; then
    rm -f "$(dirname "$st")/stop"; say disconnecting; say disconnected; exit 0
  fi
  sleep 0.1 & wait $!
done
)";

// Stands in for pkexec: notes its arguments beside itself, then runs them,
// or answers as a dismissed prompt.
constexpr const char* kPromptStandIn = R"(#!/bin/sh
printf '%s\n' "$@" > "$0.arguments"
if [ -e "$0.dismiss" ]; then exit 126; fi
exec "$@"
)";

class Activation final : public SystemExtensionRequestDelegate {
public:
    SystemExtensionReplacementAction actionForReplacingExtension(const SystemExtensionProperties&,
                                                                 const SystemExtensionProperties&) override
    {
        return SystemExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval() override {}
    void requestDidFinish(SystemExtensionRequestResult) override { finished = true; }
    void requestDidFail(const SystemExtensionError&) override {}
    void requestFoundProperties(const std::vector<SystemExtensionProperties>&) override {}
    bool finished = false;
};

class TunnelPreferencesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ovelix::test::qtApp();
    }

    void SetUp() override
    {
        const auto extension = dir / "Contents/Library/SystemExtensions/com.ovelix.halvon.Proxy.systemextension";
        TempDir::write(extension / "Info.json",
                       R"({"CFBundleIdentifier":"com.ovelix.halvon.Proxy","CFBundleExecutable":"OvelixHalvonProxy",)"
                       R"("CFBundleShortVersionString":"1.0","CFBundleVersion":"1"})");
        TempDir::write(extension / "OvelixHalvonProxy", kStandIn);
        ::chmod((extension / "OvelixHalvonProxy").c_str(), 0755);
        // Run directly, whoever runs the tests; the prompt has tests of its own.
        preferences.setAdministratorPrompt(std::nullopt);
    }

    // Whatever a failed test left running from its temporary folder ends here.
    void TearDown() override
    {
        test::killProcessesMentioning(dir.path().string());
    }

    void install()
    {
        auto delegate = std::make_shared<Activation>();
        registry.submitRequest({SystemExtensionRequest::Kind::activation, kID, delegate});
        QCoreApplication::sendPostedEvents();
        ASSERT_TRUE(delegate->finished);
    }

        static std::optional<QString> finish(const std::function<void(TransparentProxyManager::Completion)>& step)
    {
        std::optional<std::optional<QString>> outcome;
        step([&](std::optional<QString> error) { outcome = error; });
        EXPECT_FALSE(outcome) << "completed inside the call";
        waitFor([&] { return outcome.has_value(); });
        return outcome.value_or(QStringLiteral("no completion"));
    }

    std::shared_ptr<TransparentProxyManager> saved(nlohmann::json providerConfiguration, TunnelPreferences& on)
    {
        auto manager = on.makeManager();
        manager->setLocalizedDescription("Ovelix");
        manager->setEnabled(true);
        manager->setProtocolConfiguration(TunnelProviderProtocol{kID, "Ovelix", std::move(providerConfiguration)});
        EXPECT_EQ(finish([&](auto done) { manager->saveToPreferences(done); }), std::nullopt);
        return manager;
    }

    std::vector<std::shared_ptr<TransparentProxyManager>> loadAll(std::optional<QString>* error = nullptr)
    {
        std::optional<std::vector<std::shared_ptr<TransparentProxyManager>>> result;
        preferences.loadAllFromPreferences([&](auto managers, auto e) {
            result = std::move(managers);
            if (error)
                *error = e;
        });
        waitFor([&] { return result.has_value(); });
        return result.value_or(std::vector<std::shared_ptr<TransparentProxyManager>>{});
    }

    std::string onlyIdentifier() const
    {
        const auto all = nlohmann::json::parse(TempDir::read(preferences.preferencesFile()));
        return all.at(0).at("identifier").get<std::string>();
    }

    qint64 daemonOf(const std::string& identifier)
    {
        return preferences.daemonProcess(identifier).value_or(0);
    }

    TempDir dir;
    ExtensionRegistry registry{dir / "registry", dir / "Contents"};
    test::VirtualTime time;
    TunnelPreferences preferences{registry, time};
};

TEST_F(TunnelPreferencesTest, SavedConfigurationsKeepTheirPlaceAndFollowEachSave)
{
    EXPECT_TRUE(loadAll().empty());
    auto first = saved({{"enginePort", 18123}}, preferences);
    auto second = saved({{"enginePort", 1}}, preferences);
    first->setProtocolConfiguration(TunnelProviderProtocol{kID, "Ovelix", {{"enginePort", 20555}}});
    first->setLocalizedDescription("Changed but not saved");
    EXPECT_EQ(finish([&](auto done) { first->loadFromPreferences(done); }), std::nullopt);
    EXPECT_EQ(first->localizedDescription(), "Ovelix");
    first->setProtocolConfiguration(TunnelProviderProtocol{kID, "Ovelix", {{"enginePort", 20555}}});
    EXPECT_EQ(finish([&](auto done) { first->saveToPreferences(done); }), std::nullopt);

    const auto all = loadAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->protocolConfiguration()->providerConfiguration, (nlohmann::json{{"enginePort", 20555}}));
    EXPECT_EQ(all[1]->protocolConfiguration()->providerConfiguration, (nlohmann::json{{"enginePort", 1}}));
    EXPECT_TRUE(all[0]->isEnabled());

    auto unsaved = preferences.makeManager();
    EXPECT_TRUE(finish([&](auto done) { unsaved->loadFromPreferences(done); }));
    EXPECT_TRUE(finish([&](auto done) { unsaved->saveToPreferences(done); })) << "no provider named";
    EXPECT_EQ(unsaved->connectionStatus(), TunnelStatus::invalid);
    EXPECT_TRUE(unsaved->startTunnel());
}

TEST_F(TunnelPreferencesTest, UnreadablePreferencesAreReportedThenKeptAsideOnSave)
{
    TempDir::write(preferences.preferencesFile(), "{not json");
    std::optional<QString> error;
    EXPECT_TRUE(loadAll(&error).empty());
    EXPECT_TRUE(error);
    saved({{"enginePort", 18123}}, preferences);
    auto aside = preferences.preferencesFile();
    aside += ".unreadable";
    EXPECT_EQ(TempDir::read(aside), "{not json");
    EXPECT_EQ(loadAll(&error).size(), 1u);
    EXPECT_FALSE(error);

    TempDir::write(dir / "blocked", "a file where the registry folder should be");
    ExtensionRegistry blockedRegistry(dir / "blocked", dir / "Contents");
    TunnelPreferences blocked(blockedRegistry, time);
    auto manager = blocked.makeManager();
    manager->setProtocolConfiguration(TunnelProviderProtocol{kID, "Ovelix", {}});
    EXPECT_TRUE(finish([&](auto done) { manager->saveToPreferences(done); }));
}

TEST_F(TunnelPreferencesTest, StartingRunsTheDaemonWithItsConfigurationAndStoppingEndsIt)
{
    install();
    auto manager = saved({{"enginePort", 18123}}, preferences);
    const std::string id = onlyIdentifier();
    EXPECT_EQ(manager->connectionStatus(), TunnelStatus::disconnected);

    QSignalSpy changes(&preferences, &TransparentProxyPreferences::statusDidChange);
    EXPECT_EQ(manager->startTunnel(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return manager->connectionStatus() == TunnelStatus::connected; }));
    EXPECT_GE(changes.count(), 1);
    const qint64 pid = daemonOf(id);
    ASSERT_GT(pid, 0);

    const auto folder = preferences.tunnelFolder(id);
    EXPECT_EQ(TempDir::read(folder / "status.json.port"), "18123");
    EXPECT_EQ(nlohmann::json::parse(TempDir::read(folder / "configuration.json")),
              nlohmann::json::parse(R"({"description":"Ovelix","enabled":true,"providerBundleIdentifier":)"
                                    R"("com.ovelix.halvon.Proxy","serverAddress":"Ovelix",)"
                                    R"("providerConfiguration":{"enginePort":18123}})"));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "configuration.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Starting a running tunnel changes nothing.
    EXPECT_EQ(manager->startTunnel(), std::nullopt);
    EXPECT_EQ(daemonOf(id), pid);

    // A later run of the application finds the tunnel still up.
    TunnelPreferences later(registry, time);
    EXPECT_EQ(later.status(id), TunnelStatus::connected);

    manager->stopTunnel();
    ASSERT_TRUE(waitFor([&] { return manager->connectionStatus() == TunnelStatus::disconnected; }));
    EXPECT_TRUE(waitFor([&] { return test::processGone(pid); }));
    EXPECT_FALSE(preferences.daemonProcess(id));
    EXPECT_FALSE(preferences.lastError(id));
}

TEST_F(TunnelPreferencesTest, DaemonThatReportsAFailureEndsDisconnectedWithItsError)
{
    install();
    auto manager = saved(nlohmann::json::object(), preferences);
    ASSERT_EQ(manager->startTunnel(), std::nullopt);
    ASSERT_TRUE(waitFor([&] {
        return TempDir::read(preferences.tunnelFolder(onlyIdentifier()) / "status.json").find("no engine port")
            != std::string::npos;
    }));
    EXPECT_TRUE(waitFor([&] { return manager->connectionStatus() == TunnelStatus::disconnected; }));
    EXPECT_EQ(preferences.lastError(onlyIdentifier()), "no engine port");
}

TEST_F(TunnelPreferencesTest, StartRefusals)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* expected;
    };
    auto brokenProgram = [this] {
        install();
        std::filesystem::remove(*registry.installedCopy(kID) / "OvelixHalvonProxy");
    };
    const Case cases[] = {
        {"not installed", [] {}, "is not installed"},
        {"awaiting approval",
         [this] {
             registry.setRequiresApproval(true);
             auto delegate = std::make_shared<Activation>();
             registry.submitRequest({SystemExtensionRequest::Kind::activation, kID, delegate});
             QCoreApplication::sendPostedEvents();
         },
         "waiting for approval"},
        {"no program", brokenProgram, "has no program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "registry");
        registry.setRequiresApproval(false);
        c.arrange();
        auto manager = saved({{"enginePort", 18123}}, preferences);
        const auto error = manager->startTunnel();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->contains(c.expected)) << error->toStdString();
        EXPECT_EQ(manager->connectionStatus(), TunnelStatus::disconnected);
    }
    install();
    auto disabled = preferences.makeManager();
    disabled->setProtocolConfiguration(TunnelProviderProtocol{kID, "Ovelix", {{"enginePort", 18123}}});
    EXPECT_EQ(finish([&](auto done) { disabled->saveToPreferences(done); }), std::nullopt);
    ASSERT_TRUE(disabled->startTunnel());
    EXPECT_TRUE(disabled->startTunnel()->contains("not enabled"));
}

TEST_F(TunnelPreferencesTest, DaemonThatDiesSilentlyIsSeenOnTheNextLivenessCheck)
{
    install();
    auto manager = saved({{"enginePort", 18123}}, preferences);
    ASSERT_EQ(manager->startTunnel(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return manager->connectionStatus() == TunnelStatus::connected; }));
    const qint64 pid = daemonOf(onlyIdentifier());
    // Let the watcher's word on the last write arrive first.
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    QSignalSpy changes(&preferences, &TransparentProxyPreferences::statusDidChange);
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return test::processGone(pid); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count(), 0) << "the status file still says connected";
    time.advance(TunnelPreferences::kLivenessInterval);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(manager->connectionStatus(), TunnelStatus::disconnected);
    EXPECT_EQ(preferences.lastError(onlyIdentifier()), "The extension ended unexpectedly.");
}

TEST_F(TunnelPreferencesTest, DaemonThatIgnoresTheStopIsEndedAfterTheGracePeriod)
{
    install();
    auto manager = saved({{"enginePort", 18123}, {"stubborn", true}}, preferences);
    ASSERT_EQ(manager->startTunnel(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return manager->connectionStatus() == TunnelStatus::connected; }));
    const qint64 pid = daemonOf(onlyIdentifier());
    manager->stopTunnel();
    QThread::msleep(300);
    QCoreApplication::processEvents();
    EXPECT_FALSE(test::processGone(pid));
    EXPECT_EQ(manager->connectionStatus(), TunnelStatus::connected);
    time.advance(TunnelPreferences::kStopGrace);
    EXPECT_TRUE(waitFor([&] { return test::processGone(pid); }));
    EXPECT_EQ(manager->connectionStatus(), TunnelStatus::disconnected);
}

TEST_F(TunnelPreferencesTest, WithoutRootTheDaemonStartsThroughTheAdministratorPromptAndStopsOnRequest)
{
    install();
    const auto pkexec = dir / "pkexec";
    TempDir::write(pkexec, kPromptStandIn);
    ::chmod(pkexec.c_str(), 0755);
    preferences.setAdministratorPrompt(QString::fromStdString(pkexec.string()));

    // The stand-in ignores SIGTERM, as a daemon with other rights would.
    auto manager = saved({{"enginePort", 18123}, {"stubborn", true}, {"readsStopRequests", true}}, preferences);
    const std::string id = onlyIdentifier();
    const auto folder = preferences.tunnelFolder(id);
    TempDir::write(folder / "stop", ""); // left by an earlier run
    EXPECT_EQ(manager->startTunnel(), std::nullopt);
    EXPECT_NE(manager->connectionStatus(), TunnelStatus::disconnected) << "the open prompt counts as starting";
    ASSERT_TRUE(waitFor([&] { return manager->connectionStatus() == TunnelStatus::connected; }));

    // One prompt, running the daemon itself, which goes to the background.
    const std::string arguments = TempDir::read(dir / "pkexec.arguments");
    EXPECT_EQ(arguments,
              (*registry.installedCopy(kID) / "OvelixHalvonProxy").string() + "\n--detach\n--application\n"
                  + registry.applicationContents().parent_path().string() + "\n--configuration\n"
                  + (folder / "configuration.json").string() + "\n--status\n" + (folder / "status.json").string()
                  + "\n");
    const qint64 pid = daemonOf(id);
    ASSERT_GT(pid, 0);

    manager->stopTunnel();
    ASSERT_TRUE(waitFor([&] { return manager->connectionStatus() == TunnelStatus::disconnected; }));
    EXPECT_TRUE(waitFor([&] { return test::processGone(pid); }));
    EXPECT_FALSE(preferences.lastError(id));
    EXPECT_FALSE(std::filesystem::exists(folder / "stop")) << "the daemon took the request";
}

TEST_F(TunnelPreferencesTest, APromptThatIsDismissedOrMissingLeavesTheTunnelDisconnectedWithTheReason)
{
    install();
    auto manager = saved({{"enginePort", 18123}}, preferences);
    const std::string id = onlyIdentifier();

    preferences.setAdministratorPrompt(QString());
    EXPECT_EQ(manager->startTunnel(),
              "Capturing traffic needs administrator rights, but pkexec (polkit) is not installed.");
    EXPECT_EQ(manager->connectionStatus(), TunnelStatus::disconnected);

    const auto pkexec = dir / "pkexec";
    TempDir::write(pkexec, kPromptStandIn);
    TempDir::write(dir / "pkexec.dismiss", "");
    ::chmod(pkexec.c_str(), 0755);
    preferences.setAdministratorPrompt(QString::fromStdString(pkexec.string()));
    QSignalSpy changes(&preferences, &TransparentProxyPreferences::statusDidChange);
    EXPECT_EQ(manager->startTunnel(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return changes.count() > 0 && manager->connectionStatus() == TunnelStatus::disconnected; }));
    EXPECT_EQ(preferences.lastError(id), "The administrator prompt was dismissed, so traffic is not captured.");
}

} // namespace
