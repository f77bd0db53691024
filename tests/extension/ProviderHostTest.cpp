/*
 * Checks the host's status reports over a start and a stop, the status file and the folder it is
 * written in, the parsing of the saved configuration, and the mapping of error numbers. The host
 * tests run on the fixture's fakes and compare the whole list of reports, so an extra or missing
 * status fails them. The file tests work on a real temporary folder, because links, renames and
 * FIFOs are what they are about.
 */
#include "extension/platform/ProviderHost.h"
#include "extension/platform/StatusFile.h"
#include "extension/platform/linux/TunnelFolder.h"
#include "tests/extension/ProviderFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace ovelix::test {
namespace {

// Drops the error texts, for tests where only the order of the statuses matters.
std::vector<TunnelStatus> statuses(const std::vector<TunnelStatusReport>& reports)
{
    std::vector<TunnelStatus> out;
    for (const auto& report : reports)
        out.push_back(report.status);
    return out;
}

TEST_F(ProviderFixture, HostReportsEachStatusOnceAndEndsDisconnected)
{
    start();
    bool done = false;
    host->stop([&] { done = true; });
    // The completion has run by the time stop() returns; the queue is not run in between.
    EXPECT_TRUE(done);
    const std::vector<TunnelStatus> expected{TunnelStatus::connecting, TunnelStatus::connected,
                                             TunnelStatus::disconnecting, TunnelStatus::disconnected};
    EXPECT_EQ(statuses(reports), expected);
    EXPECT_EQ(source.stopCount(), 1);
    EXPECT_FALSE(source.offer(tcpFlow(Endpoint::name("example.com", 443)))) << "nothing is offered after stop";

    // This callback sets the flag back to false, so a false value proves that the second
    // completion ran too. The unchanged number of reports shows that no status was repeated.
    host->stop([&] { done = false; });
    EXPECT_FALSE(done) << "stopping a stopped host only completes";
    EXPECT_EQ(reports.size(), expected.size());
}

TEST_F(ProviderFixture, FlowsAreHandedBackWhileTheStartIsUnderWay)
{
    // Deferring holds the source's answer back until completeApply(), which keeps the host at
    // connecting even though start() drained the queue.
    source.setDeferred(true);
    start();
    EXPECT_EQ(statuses(reports), std::vector<TunnelStatus>{TunnelStatus::connecting});
    EXPECT_FALSE(source.offer(tcpFlow(Endpoint::name("example.com", 443))));
    source.completeApply();
    EXPECT_EQ(reports.back().status, TunnelStatus::connected);
}

TEST_F(ProviderFixture, ARefusedStartEndsDisconnectedWithTheReason)
{
    source.setApplyError(PlatformError::other("ovelix.capture", 1, "Capture is refused"));
    start();
    // A refused start goes from connecting straight to disconnected, without disconnecting in
    // between, and the error's description becomes the report's text.
    const std::vector<TunnelStatusReport> expected{{TunnelStatus::connecting, std::nullopt},
                                                   {TunnelStatus::disconnected, "Capture is refused"}};
    EXPECT_EQ(reports, expected);
    // The source is stopped once even though it never accepted the settings.
    EXPECT_EQ(source.stopCount(), 1);
}

TEST_F(ProviderFixture, AStopDuringTheStartWinsOverALateSuccess)
{
    source.setDeferred(true);
    start();
    host->stop(nullptr);
    // The success arrives when the host has already reported disconnected, and must not add a
    // connected after it.
    source.completeApply();
    const std::vector<TunnelStatus> expected{TunnelStatus::connecting, TunnelStatus::disconnecting,
                                             TunnelStatus::disconnected};
    EXPECT_EQ(statuses(reports), expected);
}

TEST(ProviderHostDetached, AProviderWithoutAHostCannotApplySettings)
{
    fake::FakeProviderServices services;
    auto provider = std::make_shared<ProxyProvider>(services);
    OptionalError result;
    // The result is checked right after the call, so the refusal has to reach the callback before
    // startProxy() returns.
    provider->startProxy({}, [&](OptionalError error) { result = error; });
    ASSERT_TRUE(result);
    EXPECT_EQ(services.log->entries().size(), 1u);
}

// ---- the status file ----

class StatusFileTest : public ::testing::Test {
protected:
    std::filesystem::path folder;
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ovelix-status-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so it needs a modifiable
        // string and not a constant.
        folder = ::mkdtemp(pattern.data());
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // A file that cannot be opened reads as an empty string.
    static std::string read(const std::filesystem::path& file)
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Counts files and folders directly in the folder, without going into subfolders.
    std::size_t entries() const
    {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
    }
};

TEST_F(StatusFileTest, EachWriteReplacesTheWholeDocument)
{
    StatusFile file(TunnelFolder::open(folder, ::geteuid()), "status.json", 4321);
    ASSERT_TRUE(file.write({TunnelStatus::connecting, std::nullopt}));
    // Without an error the document has no "error" key at all, and the text ends with a newline.
    EXPECT_EQ(read(folder / "status.json"), "{\"status\":\"connecting\",\"pid\":4321}\n");
    // The quotes in the message must come out escaped, or the document would no longer parse.
    ASSERT_TRUE(file.write({TunnelStatus::disconnected, "Capture is \"refused\""}));
    EXPECT_EQ(read(folder / "status.json"),
              "{\"status\":\"disconnected\",\"pid\":4321,\"error\":\"Capture is \\\"refused\\\"\"}\n");
    EXPECT_EQ(entries(), 1u) << "no temporary file is left behind";

    const auto document = nlohmann::json::parse(read(folder / "status.json"));
    EXPECT_EQ(document.at("status"), "disconnected");
    EXPECT_EQ(document.at("pid"), 4321);
}

TEST_F(StatusFileTest, AFailedWriteKeepsWhatWasThere)
{
    const auto tunnel = TunnelFolder::open(folder, ::geteuid());
    StatusFile file(tunnel, "status.json", 1);
    ASSERT_TRUE(file.write({TunnelStatus::connected, std::nullopt}));
    std::filesystem::create_directory(folder / "blocker");
    StatusFile blocked(tunnel, "blocker", 1); // renaming onto a folder fails
    EXPECT_FALSE(blocked.write({TunnelStatus::disconnected, std::nullopt}));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "blocker"));
    // The two entries are status.json and the blocker folder; a leftover temporary file would make
    // three.
    EXPECT_EQ(entries(), 2u) << "the temporary file went";
}

// The daemon, as root, works in a folder of the user's: whatever the user
// swaps into it, root touches nothing outside it.
TEST_F(StatusFileTest, TheTunnelFolderIsReachedOnlyThroughItselfAndNeverThroughALink)
{
    const std::filesystem::path outside = folder / "outside";
    const std::filesystem::path inside = folder / "tunnel";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(inside);
    std::ofstream(outside / "stop") << "not the tunnel's";
    std::ofstream(outside / "status.json") << "not the tunnel's";

    std::string reason;
    EXPECT_FALSE(TunnelFolder::open(folder / "missing", ::geteuid(), &reason));
    std::filesystem::create_directory_symlink(outside, folder / "link");
    EXPECT_FALSE(TunnelFolder::open(folder / "link", ::geteuid(), &reason)) << "a link in place of the folder";
    // The folder really belongs to the user running the test, so asking for the next user id gives
    // a mismatch without needing a second account.
    EXPECT_FALSE(TunnelFolder::open(inside, ::geteuid() + 1, &reason)) << "another user's folder";
    EXPECT_EQ(reason, "it does not belong to the user who started the daemon");

    const auto tunnel = TunnelFolder::open(inside, ::geteuid(), &reason);
    ASSERT_TRUE(tunnel) << reason;
    // The folder swapped for a link after it was opened: the open folder is
    // still the one worked in.
    std::filesystem::rename(inside, folder / "moved");
    // From here the path "tunnel" leads to the outside folder, while the opened folder is the one
    // now called "moved". A write that went by path again would overwrite outside/status.json.
    std::filesystem::create_directory_symlink(outside, inside);
    StatusFile status(tunnel, "status.json", 7);
    EXPECT_TRUE(status.write({TunnelStatus::connected, std::nullopt}));
    EXPECT_EQ(read(outside / "status.json"), "not the tunnel's");
    EXPECT_EQ(nlohmann::json::parse(read(folder / "moved" / "status.json")).at("pid"), 7);
    // The opened folder has no "stop", so removal reports false; a true would mean that the one
    // outside had been reached.
    EXPECT_FALSE(tunnel->remove("stop"));
    EXPECT_TRUE(std::filesystem::exists(outside / "stop"));

    // Entries that are links are replaced or removed themselves, never followed.
    std::filesystem::remove(folder / "moved" / "status.json");
    std::filesystem::create_symlink(outside / "status.json", folder / "moved" / "status.json");
    std::filesystem::create_symlink(outside / "stop", folder / "moved" / "stop");
    // The link gives way to a regular file, and its target keeps its text. Removing "stop"
    // likewise takes away the link alone.
    EXPECT_TRUE(status.write({TunnelStatus::connected, std::nullopt}));
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "moved" / "status.json"));
    EXPECT_TRUE(tunnel->remove("stop"));
    EXPECT_EQ(read(outside / "status.json"), "not the tunnel's");
    EXPECT_EQ(read(outside / "stop"), "not the tunnel's");

    // Reads take regular files only, never through a link, without waiting
    // on a FIFO, and only up to the limit.
    const std::filesystem::path moved = folder / "moved";
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((moved / "fifo").c_str(), 0600), 0);
    // /dev/zero never ends, so following this link would read until the limit instead of naming
    // the link as the reason.
    std::filesystem::create_symlink("/dev/zero", moved / "zero");
    std::filesystem::create_symlink(outside / "stop", moved / "linked");
    // With the limit of 1000 bytes used below, 2000 bytes are refused outright and not cut short,
    // while the two bytes of "small" come back whole.
    std::ofstream(moved / "big") << std::string(2000, 'x');
    std::ofstream(moved / "small") << "{}";
    struct Case {
        const char* name;
        std::optional<std::string> content;
        const char* reason;
    };
    for (const Case& c : {Case{"fifo", std::nullopt, "the file is not a regular file"},
                          Case{"zero", std::nullopt, "the file is a link"},
                          Case{"linked", std::nullopt, "the file is a link"},
                          Case{"big", std::nullopt, "the file is larger than 1000 bytes"},
                          Case{"missing", std::nullopt, "No such file or directory"},
                          Case{"small", "{}", ""}}) {
        // Cleared for each case, since "small" expects a successful read to leave the reason
        // empty.
        reason.clear();
        EXPECT_EQ(tunnel->read(c.name, 1000, &reason), c.content) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

TEST(TunnelStatusName, NamesEveryStatus)
{
    // The status file carries these same words, so changing one changes what its readers see.
    EXPECT_STREQ(tunnelStatusName(TunnelStatus::connecting), "connecting");
    EXPECT_STREQ(tunnelStatusName(TunnelStatus::connected), "connected");
    EXPECT_STREQ(tunnelStatusName(TunnelStatus::disconnecting), "disconnecting");
    EXPECT_STREQ(tunnelStatusName(TunnelStatus::disconnected), "disconnected");
}

// ---- the saved configuration ----

TEST(ProtocolConfigurationTest, ReadsTheApplicationsDocument)
{
    const auto configuration = ProtocolConfiguration::fromJson(
        R"({"description":"Ovelix","enabled":true,"providerBundleIdentifier":"com.ovelix.halvon.Proxy",)"
        R"("serverAddress":"Ovelix","providerConfiguration":{"enginePort":18123}})");
    ASSERT_TRUE(configuration);
    // The document has no key for this flag; it follows from the rest of the content, and is false
    // for the bare document below.
    EXPECT_TRUE(configuration->isTunnelProvider);
    EXPECT_TRUE(configuration->enabled);
    EXPECT_EQ(configuration->providerBundleIdentifier, "com.ovelix.halvon.Proxy");
    EXPECT_EQ(configuration->serverAddress, "Ovelix");
    EXPECT_EQ(configuration->providerConfiguration->at("enginePort"), 18123);

    // An unknown key is ignored and missing keys are no error.
    const auto bare = ProtocolConfiguration::fromJson(R"({"unknown":1})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->isTunnelProvider);
    EXPECT_FALSE(bare->providerConfiguration);

    // Covers text that is not JSON, a top level that is not an object, and known keys holding the
    // wrong type. Each must fail and also say why.
    for (const char* broken : {"", "[1]", "{", R"({"enabled":"yes"})", R"({"providerConfiguration":[1]})",
                               R"({"providerBundleIdentifier":5})"}) {
        std::string reason;
        EXPECT_FALSE(ProtocolConfiguration::fromJson(broken, &reason)) << broken;
        EXPECT_FALSE(reason.empty()) << broken;
    }
}

TEST(PlatformErrorTest, HostErrorNumbersMapOntoTheExtensionsOwn)
{
    // The extension's numbers are those of Darwin, where a reset connection is 54; Linux uses 104,
    // so the host's number cannot be passed on as it is. EPIPE is 32 on both.
    EXPECT_EQ(PlatformError::fromErrno(ECONNRESET).code, 54);
    EXPECT_EQ(PlatformError::fromErrno(ECONNREFUSED).code, 61);
    EXPECT_EQ(PlatformError::fromErrno(ECANCELED).code, 89);
    EXPECT_EQ(PlatformError::fromErrno(EPIPE).code, 32);
    EXPECT_EQ(PlatformError::toErrno(54), ECONNRESET);
    EXPECT_EQ(PlatformError::toErrno(61), ECONNREFUSED);
    // posix() takes a number that is already the extension's own, and still finds a description
    // for it.
    EXPECT_EQ(PlatformError::posix(61).domain, PlatformError::kPosixDomain);
    EXPECT_FALSE(PlatformError::posix(54).description.empty());
}

} // namespace
} // namespace ovelix::test
