/*
 * Runs the built daemon as a real child process and judges it from outside, by its exit code and
 * the JSON status file it leaves behind. Each test gets a fresh temporary folder for the files it
 * hands over. A test waits for the process to exit before it reads the status, so the document is
 * not read while the daemon may still be writing it.
 */
#include "tests/e2e/extension/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ovelix::test {
namespace {

const std::string kProgram = std::string(OVELIX_CONTENTS_DIR)
    + "/Library/SystemExtensions/com.ovelix.halvon.Proxy.systemextension/OvelixHalvonProxy";

class ProxyDaemon : public ::testing::Test {
protected:
    std::filesystem::path folder;
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so it needs a writable string. The folder it makes is
        // open to its owner only.
        std::string pattern = (std::filesystem::temp_directory_path() / "ovelix-daemon-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    nlohmann::json status() const
    {
        std::ifstream in(folder / "status.json");
        // A missing or malformed file gives a discarded value here instead of an exception;
        // calling value() on that then throws, which fails the test.
        return nlohmann::json::parse(in, nullptr, false);
    }
};

TEST_F(ProxyDaemon, WithoutTheRightsToCaptureTheStartIsRefusedAndTheStatusSaysWhy)
{
    // As root the daemon is run as nobody, so that it cannot capture here.
    std::vector<std::string> command{kProgram};
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "setpriv (util-linux) is needed to run the daemon without rights";
        command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                   kProgram};
        // The tunnel folder belongs to the user the daemon runs for.
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon starts.
    std::ofstream(folder / "configuration.json")
        << R"({"description":"Ovelix","enabled":true,"providerBundleIdentifier":"com.ovelix.halvon.Proxy",)"
           R"("serverAddress":"Ovelix","providerConfiguration":{"enginePort":18123}})";
    // Appended last, so the options follow kProgram whether it runs directly or behind setpriv.
    command.insert(command.end(), {"--configuration", (folder / "configuration.json").string(), "--status",
                                   (folder / "status.json").string()});
    ChildProcess daemon(command);
    ASSERT_GT(daemon.pid(), 0);
    // A daemon that hangs or dies from a signal yields nullopt, which fails this comparison too.
    EXPECT_EQ(daemon.wait(), 1);

    const nlohmann::json document = status();
    EXPECT_EQ(document.value("status", ""), "disconnected");
    EXPECT_EQ(document.value("pid", 0), daemon.pid()) << "setpriv runs the daemon in its own process";
    EXPECT_TRUE(document.value("error", "").starts_with("nftables refused the capture rules: ")) << document.dump();
    // The two entries are configuration.json and status.json.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2) << "no temporary file is left";
}

TEST_F(ProxyDaemon, AnUnreadableConfigurationIsReportedInTheStatus)
{
    std::ofstream(folder / "broken.json") << "{ not json";
    // The first file exists but does not parse, the second is never created.
    for (const std::string name : {"broken.json", "missing.json"}) {
        ChildProcess daemon({kProgram, "--configuration", (folder / name).string(), "--status",
                             (folder / "status.json").string()});
        EXPECT_EQ(daemon.wait(), 1) << name;
        const nlohmann::json document = status();
        EXPECT_EQ(document.value("status", ""), "disconnected") << name;
        EXPECT_NE(document.value("error", "").find("Could not read the configuration"), std::string::npos) << name;
    }
}

TEST_F(ProxyDaemon, AWrongCommandLineIsAUsageError)
{
    // In order: no options, an option without its value, no status path, and an extra option after
    // a complete pair.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{kProgram}, std::vector<std::string>{kProgram, "--status"},
          std::vector<std::string>{kProgram, "--configuration", "a.json"},
          std::vector<std::string>{kProgram, "--configuration", "a.json", "--status", "b.json", "--extra"}}) {
        ChildProcess daemon(arguments);
        EXPECT_EQ(daemon.wait(), 64);
    }
}

} // namespace
} // namespace ovelix::test
