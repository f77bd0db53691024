// The network-extension controller over the Linux layers: installs the
// extension of the built application bundle into a temporary registry, saves a
// configuration with a port, starts the tunnel, follows the daemon's status
// file and stops it again, leaving no process behind.

#include "app/engine/NetworkExtensionController.h"

#include "platform/bundle/Bundle.h"
#include "platform/settingslinks/linux/DesktopSettingsLinkOpener.h"
#include "platform/systemextensions/linux/ExtensionRegistry.h"
#include "platform/transparentproxy/linux/TunnelPreferences.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"
#include "tests/support/Processes.h"
#include "tests/support/QtTestApp.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ovelix;
using test::TempDir;
using test::waitFor;
using Installation = NetworkExtensionController::Installation;

namespace {

class NetworkExtensionEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ovelix::test::qtApp();
    }

    // Whatever a failed test left running from its temporary folder ends here.
    void TearDown() override
    {
        test::killProcessesMentioning(dir.path().string());
    }

    TempDir dir;
};

// As root the real daemon captures: this thread (and the daemon it starts)
// moves to a network namespace of its own first, with only its loopback, so
// the machine's own traffic and rules are never touched.
bool enterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0
        && (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    return up;
}

TEST_F(NetworkExtensionEndToEndTest, InstallConnectFollowAndStop)
{
    if (::geteuid() == 0)
        ASSERT_TRUE(enterPrivateNetwork());
    // The built bundle, which carries the extension daemon.
    const Bundle application(std::filesystem::path(OVELIX_CONTENTS_DIR));
    ASSERT_EQ(application.identifier(), "com.ovelix.halvon");
    ExtensionRegistry registry(dir / "registry", application.contentsDirectory());
    test::VirtualTime time;
    TunnelPreferences preferences(registry, time);
    preferences.setAdministratorPrompt(std::nullopt); // never a prompt in a test
    DesktopSettingsLinkOpener links;
    NetworkExtensionController controller(application, registry, preferences, links);

    controller.refresh();
    ASSERT_TRUE(waitFor([&] { return controller.installation() == Installation::notInstalled; }));

    controller.activate();
    ASSERT_TRUE(waitFor([&] { return controller.installation() == Installation::installed && !controller.isBusy(); }));
    EXPECT_TRUE(std::filesystem::exists(*registry.installedCopy("com.ovelix.halvon.Proxy") / "OvelixHalvonProxy"));
    // The refresh that a finished activation runs comes first.
    bool refreshed = false;
    controller.refresh([&] { refreshed = true; });
    ASSERT_TRUE(waitFor([&] { return refreshed; }));
    QCoreApplication::processEvents();

    bool connectEnded = false;
    controller.connect(18123, [&] { connectEnded = true; });
    ASSERT_TRUE(waitFor([&] { return connectEnded; }));
    EXPECT_FALSE(controller.lastError()) << controller.lastError()->toStdString();
    ASSERT_TRUE(controller.manager());
    // The daemon settles: connected with a capture backend,
    // disconnected with its error where capture is unavailable.
    const auto settledNow = [&] {
        const auto status = controller.manager()->connectionStatus();
        return status == TunnelStatus::connected || status == TunnelStatus::disconnected;
    };
    ASSERT_TRUE(waitFor([&] { return settledNow() && !controller.isBusy(); }));
    const auto settled = controller.manager()->connectionStatus();
    EXPECT_EQ(controller.isConnected(), settled == TunnelStatus::connected);

    // The daemon's own word on who it is.
    const auto all = nlohmann::json::parse(TempDir::read(preferences.preferencesFile()));
    ASSERT_EQ(all.size(), 1u);
    const std::string id = all[0]["identifier"].get<std::string>();
    EXPECT_EQ(all[0]["configuration"]["providerConfiguration"], (nlohmann::json{{"enginePort", 18123}}));
    const auto status = nlohmann::json::parse(TempDir::read(preferences.tunnelFolder(id) / "status.json"));
    ASSERT_TRUE(status.contains("pid"));
    const qint64 pid = status["pid"].get<qint64>();
    // A daemon that could not capture says why.
    if (settled == TunnelStatus::disconnected) {
        EXPECT_TRUE(preferences.lastError(id)) << status.dump();
    }

    controller.manager()->stopTunnel();
    ASSERT_TRUE(waitFor([&] { return controller.manager()->connectionStatus() == TunnelStatus::disconnected; }));
    EXPECT_TRUE(waitFor([&] { return test::processGone(pid); }));
    EXPECT_TRUE(waitFor([&] { return !controller.isConnected(); }));

    controller.deactivate();
    ASSERT_TRUE(waitFor([&] { return controller.installation() == Installation::notInstalled && !controller.isBusy(); }));
    EXPECT_FALSE(std::filesystem::exists(*registry.installedCopy("com.ovelix.halvon.Proxy")));
}

} // namespace
