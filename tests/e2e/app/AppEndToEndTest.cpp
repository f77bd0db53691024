/*
 * Runs the built program in a throwaway home and checks its life from launch to SIGTERM through
 * what can be seen from outside: its standard error, the network-setup state file, its child
 * processes and its exit code. World prepares the folders, port and environment that both copies
 * share, so the second copy can find the first. The test collects the first copy's log in one
 * growing buffer and records the engine's process ids while their parent still runs. Reaper uses
 * those ids to clean up when an assertion ends the test early.
 */
#include "tests/support/FreePort.h"
#include "tests/support/Processes.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

using namespace ovelix;

namespace {

const QString kProgram = QStringLiteral(OVELIX_CONTENTS_DIR "/MacOS/OvelixHalvon");

// The program in a world of its own: temporary XDG folders (data, settings,
// runtime socket), a network-setup state file with one service, no GNOME
// proxy settings, no NetworkManager, and a free proxy port.
struct World {
    test::TempDir dir;
    int port = 0;

    World()
    {
        // Chosen before the settings are written, because the same number goes into halvon.json
        // and into the PAC address the test expects.
        port = test::freePort();
        for (const char* sub : {"data/Ovelix Halvon", "config", "runtime", "cache"})
            std::filesystem::create_directories(dir.path() / sub);
        // The XDG rules want the runtime folder open to its owner alone (0700); create_directories
        // follows the umask, which usually grants more.
        std::filesystem::permissions(dir.path() / "runtime", std::filesystem::perms::owner_all);
        // HTTPS filtering off, so capture alone makes the status protected.
        test::TempDir::write(dir.path() / "data/Ovelix Halvon/halvon.json",
                             "{\"proxyPort\": " + std::to_string(port) + ", \"httpsFiltering\": false}");
        test::TempDir::write(dir.path() / "state.json", R"({"services": [{"name": "Wi-Fi"}]})");
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString root = QString::fromStdString(dir.path().string());
        env.insert("HOME", root);
        env.insert("XDG_DATA_HOME", root + "/data");
        env.insert("XDG_CONFIG_HOME", root + "/config");
        env.insert("XDG_RUNTIME_DIR", root + "/runtime");
        env.insert("XDG_CACHE_HOME", root + "/cache");
        env.insert("OVELIX_NETWORKSETUP_STATE", root + "/state.json");
        env.insert("OVELIX_NETWORKSETUP_GSETTINGS", "off");
        env.insert("OVELIX_NETWORKSETUP_NMCLI", "off");
        env.insert("OVELIX_NETWORKSETUP_ROUTES", root + "/no-route-table");
        env.insert("OVELIX_STATUS_LOG", "1");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("PKEXEC_UID");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        return env;
    }

    std::string proxyState() const { return test::TempDir::read(dir.path() / "state.json"); }
};

// Lines the program printed so far on its standard error.
bool printed(QProcess& program, QByteArray& seen, const QByteArray& line)
{
    // Reading drains the pipe, so every call must pass the same buffer. A line that arrives in two
    // pieces is still found, as the search covers all text so far.
    seen += program.readAllStandardError();
    return seen.contains(line);
}

std::vector<long long> childrenOf(qint64 pid)
{
    // The kernel lists direct children as ids separated by spaces. "12 34 " gives 12, then 34, and
    // the trailing space moves the position to the end, which stops the loop. An empty list gives
    // an empty vector.
    std::vector<long long> out;
    const std::string list =
        test::TempDir::read("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t end = list.find(' ', at);
        const std::string word = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!word.empty())
            out.push_back(std::stoll(word));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

// Whatever happens in the test, no program or engine outlives it.
struct Reaper {
    // References, because the ids are filled in only after the Reaper is built.
    QProcess& program;
    std::vector<long long>& engines;
    ~Reaper()
    {
        // The state check also matters for the id: processId() is 0 once the program has ended,
        // and kill(0) would signal the test's own process group.
        if (program.state() != QProcess::NotRunning) {
            ::kill(pid_t(program.processId()), SIGTERM);
            if (!program.waitForFinished(10000))
                program.kill();
        }
        for (long long pid : engines)
            if (!test::processGone(pid))
                ::kill(pid_t(pid), SIGKILL);
    }
};

TEST(AppEndToEnd, ProtectsOneCopyAndRestoresTheProxyOnSigterm)
{
    test::qtApp();
    if (!std::filesystem::exists(kProgram.toStdString()) ||
        !std::filesystem::exists(OVELIX_CONTENTS_DIR "/Resources/engine.cjs"))
        GTEST_SKIP() << "build the target ovelix_bundle first";
    // Declared first and so destroyed last: Reaper ends the processes before their folders go.
    World world;
    QProcess first;
    std::vector<long long> engines;
    const Reaper reaper{first, engines};
    first.setProcessEnvironment(world.environment());
    first.start(kProgram, {});
    ASSERT_TRUE(first.waitForStarted(ovelix::test::kHangLimitMs));
    QByteArray seen;
    ASSERT_TRUE(test::waitFor([&] { return printed(first, seen, "status: protected\n"); })) << seen.data();
    EXPECT_NE(world.proxyState().find("\"url\": \"http://127.0.0.1:" + std::to_string(world.port) + "/proxy.pac\""),
              std::string::npos);
    EXPECT_NE(world.proxyState().find("\"enabled\": true"), std::string::npos) << world.proxyState();
    // Must be read before SIGTERM, since the /proc entry disappears with the program.
    engines = childrenOf(first.processId());
    ASSERT_FALSE(engines.empty()) << "the engine runs as the program's child";

    // A second copy brings the first forward and ends with status 0.
    QProcess second;
    second.setProcessEnvironment(world.environment());
    second.start(kProgram, {});
    ASSERT_TRUE(second.waitForFinished(ovelix::test::kHangLimitMs));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // Once at launch, once more when the second copy asked.
    EXPECT_TRUE(test::waitFor([&] {
        // Called only to drain new output into the buffer; an empty search text always matches, so
        // the result is ignored.
        printed(first, seen, "");
        return seen.count("window: shown\n") >= 2;
    })) << seen.data();
    EXPECT_EQ(first.state(), QProcess::Running);

    // SIGTERM: the proxy setting is restored, the engine stopped, exit 0.
    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(ovelix::test::kHangLimitMs));
    // NormalExit shows that the program handled the signal and left by itself; death by an
    // unhandled SIGTERM would count as CrashExit.
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_NE(world.proxyState().find("\"enabled\": false"), std::string::npos) << world.proxyState();
    for (long long pid : engines)
        EXPECT_TRUE(test::waitFor([&] { return test::processGone(pid); })) << "engine " << pid << " left";
}

} // namespace
