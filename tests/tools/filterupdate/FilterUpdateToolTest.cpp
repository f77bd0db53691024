// End to end: the filterupdate tool runs the whole pipeline for a data folder
// whose lists are the shared public snapshots served from 127.0.0.1, and
// WebKitGTK compiles every blocker file it writes.

#include "core/Json.h"
#include "core/Store.h"
#include "core/UpdateStatus.h"

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ovelix {
namespace {

using test::LoopbackHttpServer;
using test::TempDir;

const std::filesystem::path kListsDir = OVELIX_FILTER_LISTS_DIR;
const std::vector<std::string> kLists
    = { "easylist", "ubo-filters", "ubo-unbreak", "ubo-quick-fixes", "ubo-privacy", "ubo-badware" };

struct ProgramRun {
    int status = -1;
    std::string output;
};

// Runs a program with an argument vector (no shell) and collects its
// standard output.
ProgramRun runProgram(const std::vector<std::string>& arguments)
{
    // Everything the child needs is made before the fork: the server's
    // threads may hold the allocator's lock at that moment.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    ProgramRun run;
    char buffer[4096];
    // A program that hangs is ended rather than waited for. WebKit's compile
    // of the largest blocker took more than 100 s on a loaded machine under
    // the sanitizers, so only a hang reaches this (within ctest's 600 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(480);
    for (;;) {
        pollfd ready { pipeFds[0], POLLIN, 0 };
        if (::poll(&ready, 1, 1000) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                break;
            }
            continue;
        }
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0)
            run.output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string gzipped(const std::string& text)
{
    z_stream stream {};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

timespec mtime(const std::filesystem::path& file)
{
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mtim;
}

class FilterUpdateTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::is_directory(kListsDir))
            GTEST_SKIP() << "no filter lists at " << kListsDir << " (set OVELIX_FILTER_LISTS_DIR)";
        Json custom = Json::array();
        for (std::size_t i = 0; i < kLists.size(); ++i) {
            const std::string text = TempDir::read(kListsDir / (kLists[i] + ".txt"));
            // Half the lists come compressed, as real servers send them.
            if (i % 2 == 0)
                server.serve("/" + kLists[i] + ".txt", gzipped(text), 200, { { "Content-Encoding", "gzip" } });
            else
                server.serve("/" + kLists[i] + ".txt", text);
            custom.push_back({ { "id", kLists[i] }, { "name", kLists[i] }, { "url", server.url("/" + kLists[i] + ".txt") },
                { "enabled", true } });
        }
        const Json settings = { { "enabledLists", Json::array() }, { "customLists", custom },
            { "userRules", "||user-rule.example^" } };
        TempDir::write(data / "settings.json", settings.dump());
    }

    ProgramRun update(const char* mode) { return runProgram({ OVELIX_FILTERUPDATE, "--data", data.path().string(), "--mode", mode }); }
    UpdateStatus status() const
    {
        const auto json = Store(data.path()).loadJson("status.json");
        return json ? UpdateStatus::decode(*json).value_or(UpdateStatus {}) : UpdateStatus {};
    }
    std::vector<std::filesystem::path> blockerFiles() const
    {
        std::vector<std::filesystem::path> files;
        for (const BlockerSlot slot : kAllBlockerSlots)
            files.push_back(Store(data.path()).blockerFileURL(slot));
        return files;
    }

    LoopbackHttpServer server;
    TempDir data;
};

TEST_F(FilterUpdateTool, CompilesTheServedListsIntoFilesWebKitAccepts)
{
    const ProgramRun run = update("force");
    ASSERT_EQ(run.status, 0) << run.output;
    for (const std::string& id : kLists)
        EXPECT_NE(run.output.find("\nDownloaded " + id + "\n"), std::string::npos) << id;
    EXPECT_NE(run.output.find("\nConverting rules\nLists:\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Finished in "), std::string::npos);

    const UpdateStatus result = status();
    ASSERT_EQ(result.lists.size(), kLists.size());
    for (const auto& [id, list] : result.lists) {
        EXPECT_EQ(list.error, std::nullopt) << id;
        EXPECT_GT(list.rules, 0) << id;
        EXPECT_TRUE(list.downloaded.has_value()) << id;
        EXPECT_NE(run.output.find("  " + id + ": " + std::to_string(list.rules) + " rules, "), std::string::npos) << id;
    }
    EXPECT_GT(result.blockerRules.at("custom"), 10000);
    EXPECT_GT(result.blockerRules.at("ads"), 20);
    EXPECT_NE(run.output.find("  custom: " + std::to_string(result.blockerRules.at("custom")) + " rules, 0 dropped"),
        std::string::npos);

    for (const BlockerSlot slot : kAllBlockerSlots) {
        const auto file = Store(data.path()).blockerFileURL(slot);
        const auto json = parseJson(TempDir::read(file));
        ASSERT_TRUE(json && json->is_array()) << file;
        const std::int64_t rules = result.blockerRules.at(std::string(rawValue(slot)));
        if (rules > 0) {
            EXPECT_EQ(static_cast<std::int64_t>(json->size()), rules) << file;
        }
#ifdef OVELIX_BLOCKERCHECK
        // WebKit compiles the file and keeps every rule of it.
        const ProgramRun check = runProgram({ OVELIX_BLOCKERCHECK, file.string() });
        EXPECT_EQ(check.status, 0) << file << ": " << check.output;
        EXPECT_EQ(check.output, "accepted " + std::to_string(json->size()) + "\n") << file;
#endif
    }
#ifndef OVELIX_BLOCKERCHECK
    GTEST_SKIP() << "blockercheck (WebKitGTK) is not built: the blocker files were not compiled by WebKit";
#endif
}

TEST_F(FilterUpdateTool, AListThatFailsKeepsItsErrorAndItsCachedRules)
{
    ASSERT_EQ(update("force").status, 0);
    const UpdateStatus first = status();
    std::vector<std::string> before;
    for (const auto& file : blockerFiles())
        before.push_back(TempDir::read(file));

    server.serve("/easylist.txt", "gone", 404);
    server.serve("/ubo-privacy.txt", "<!DOCTYPE html><html>Sign in</html>");
    const ProgramRun run = update("force");
    ASSERT_EQ(run.status, 0);
    const UpdateStatus second = status();
    EXPECT_EQ(second.lists.at("easylist").error, "Server returned HTTP 404");
    EXPECT_EQ(second.lists.at("ubo-privacy").error, "The file is not a filter list");
    EXPECT_NE(run.output.find("error: Server returned HTTP 404"), std::string::npos) << run.output;
    // Still compiled from the older copies: same counts, same files.
    EXPECT_EQ(second.lists.at("easylist").rules, first.lists.at("easylist").rules);
    EXPECT_EQ(second.lists.at("easylist").downloaded, first.lists.at("easylist").downloaded);
    EXPECT_EQ(second.blockerRules, first.blockerRules);
    const auto files = blockerFiles();
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(TempDir::read(files[i]), before[i]) << files[i];
}

TEST_F(FilterUpdateTool, CachedUpdatesLeaveEveryOutputFileAlone)
{
    ASSERT_EQ(update("force").status, 0);
    auto outputs = blockerFiles();
    outputs.push_back(data / "webextension.json");
    std::vector<timespec> stamps;
    for (const auto& file : outputs)
        stamps.push_back(mtime(file));
    ASSERT_EQ(update("cached").status, 0);
    ASSERT_EQ(update("cached").status, 0);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const timespec now = mtime(outputs[i]);
        EXPECT_TRUE(now.tv_sec == stamps[i].tv_sec && now.tv_nsec == stamps[i].tv_nsec) << outputs[i];
    }
    // Nothing was fetched by the cached runs.
    EXPECT_EQ(server.requests().size(), kLists.size());
}

TEST(FilterUpdateToolUsage, RefusesUnknownArguments)
{
    EXPECT_EQ(runProgram({ OVELIX_FILTERUPDATE, "--mode", "sometimes" }).status, 2);
    EXPECT_EQ(runProgram({ OVELIX_FILTERUPDATE, "--verbose" }).status, 2);
}

} // namespace
} // namespace ovelix
