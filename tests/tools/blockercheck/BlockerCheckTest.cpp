// The converter's files as WebKit itself compiles them: every blocker made
// from the shared lists compiles, WebKit keeps every rule in it, and a file
// with one bad rule is refused (so the check can fail).

#include "core/FilterCatalog.h"
#include "core/compiler/FilterListText.h"
#include "core/compiler/SafariConverter.h"
#include "tests/support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

extern char** environ;

using namespace ovelix;
using ovelix::test::TempDir;

namespace {

const std::filesystem::path kListsDir = OVELIX_FILTER_LISTS_DIR;

struct CheckResult {
    int status = -1;
    std::string output;
};

// Runs the check tool over one file with an argument vector and collects
// what it prints. `tmp` becomes the tool's TMPDIR when given.
CheckResult runCheck(const std::filesystem::path& file, const std::filesystem::path& tmp = {})
{
    CheckResult result;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string tool = OVELIX_BLOCKERCHECK;
    std::string path = file.string();
    char* argv[] = { tool.data(), path.data(), nullptr };
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
        if (tmp.empty() || !std::string_view(*e).starts_with("TMPDIR="))
            variables.emplace_back(*e);
    }
    if (!tmp.empty())
        variables.push_back("TMPDIR=" + tmp.string());
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
            result.output.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(pipeFds[0]);
    return result;
}

std::string readList(const std::string& name)
{
    std::ifstream in(kListsDir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

ConverterSource listSource(BlockerSlot slot, const std::string& name, bool blockDocuments)
{
    return { slot, FilterListText::parse(readList(name)).rules, blockDocuments };
}

} // namespace

TEST(BlockerCheck, SharedListsCompileWithEveryRuleKept)
{
    if (!std::filesystem::is_directory(kListsDir))
        GTEST_SKIP() << "no filter lists at " << kListsDir;

    // The lists in the slots the catalogue gives them, after the built-in rules.
    std::vector<ConverterSource> sources;
    sources.push_back({ BlockerSlot::ads,
                        FilterListText::parse(FilterCatalog::builtInRules() + "\n" + FilterCatalog::youtubeAdRules()).rules,
                        false });
    sources.push_back(listSource(BlockerSlot::ads, "easylist.txt", false));
    sources.push_back(listSource(BlockerSlot::ads, "ubo-filters.txt", false));
    sources.push_back(listSource(BlockerSlot::ads, "ubo-unbreak.txt", false));
    sources.push_back(listSource(BlockerSlot::ads, "ubo-quick-fixes.txt", false));
    sources.push_back(listSource(BlockerSlot::privacy, "ubo-privacy.txt", false));
    sources.push_back(listSource(BlockerSlot::security, "ubo-badware.txt", true));
    sources.push_back({ BlockerSlot::custom, FilterListText::parse("||tracker.example^$third-party\nexample.org##.promo").rules,
                        false });
    ConverterOptions options;
    options.blockThirdPartyCookies = true;
    options.allowlist = { "bank.example" };
    const ConversionResult result = SafariConverter::convert(sources, options);

    TempDir dir;
    for (const BlockerSlot slot : kAllBlockerSlots) {
        SCOPED_TRACE(std::string(rawValue(slot)));
        const BlockerOutput& output = result.blockers.at(slot);
        const std::filesystem::path file = dir / blockerSlotFileName(slot);
        TempDir::write(file, output.json);

        const nlohmann::json rules = nlohmann::json::parse(output.json);
        EXPECT_EQ(output.ruleCount == 0 ? 1 : output.ruleCount, static_cast<std::int64_t>(rules.size()));
        const CheckResult check = runCheck(file);
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_EQ(check.output, "accepted " + std::to_string(rules.size()) + "\n");
    }
    EXPECT_GT(result.blockers.at(BlockerSlot::ads).ruleCount, 10000);
    EXPECT_GT(result.blockers.at(BlockerSlot::privacy).ruleCount, 100);
    EXPECT_GT(result.blockers.at(BlockerSlot::security).ruleCount, 100);
    EXPECT_EQ(result.blockers.at(BlockerSlot::annoyances).ruleCount, 0);
}

TEST(BlockerCheck, RefusedAndSkippedRulesAreSeen)
{
    TempDir dir;
    const std::string good = R"j({"trigger":{"url-filter":"ads"},"action":{"type":"block"}})j";
    const struct {
        const char* name;
        std::string json;
        int status;
        std::string output;
    } cases[] = {
        { "alternation", "[\n" + good + ",\n" + R"j({"trigger":{"url-filter":"a(b|c)"},"action":{"type":"block"}})j" + "\n]",
          1, "error: " },
        { "unknown action", "[" + std::string(R"j({"trigger":{"url-filter":"a"},"action":{"type":"explode"}})j") + "]", 1,
          "error: " },
        { "not JSON", "[{", 1, "error: " },
        // WebKit drops a hiding rule whose selector it cannot parse without an error.
        { "bad selector", "[\n" + good + ",\n"
              + R"j({"trigger":{"url-filter":".*"},"action":{"type":"css-display-none","selector":"a:nope("}})j"
              + ",\n" + R"j({"trigger":{"url-filter":".*"},"action":{"type":"css-display-none","selector":".ok"}})j"
              + "\n]",
          0, "accepted 2\n" },
        { "good", "[\n" + good + "\n]", 0, "accepted 1\n" },
    };
    // What WebKit writes while it compiles goes to the temporary folder, and
    // a refused file's compile once left it there (up to the size of the
    // compiled file, for every check of a bad file).
    const std::filesystem::path tmp = dir / "tmp";
    std::filesystem::create_directory(tmp);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path file = dir / (std::string(c.name) + ".json");
        TempDir::write(file, c.json);
        const CheckResult check = runCheck(file, tmp);
        EXPECT_EQ(check.status, c.status);
        EXPECT_TRUE(check.output.starts_with(c.output)) << check.output;
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << std::filesystem::directory_iterator(tmp)->path();
    }
}

TEST(BlockerCheck, GoldenFixtureFilesCompile)
{
    const std::filesystem::path folder
        = std::filesystem::path(OVELIX_SOURCE_DIR) / "tests/core/compiler/data/converter/expected";
    for (const BlockerSlot slot : kAllBlockerSlots) {
        const std::filesystem::path file = folder / blockerSlotFileName(slot);
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        const nlohmann::json rules = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        const CheckResult check = runCheck(file);
        EXPECT_EQ(check.status, 0);
        EXPECT_EQ(check.output, "accepted " + std::to_string(rules.size()) + "\n");
    }
}

// One bad rule must not cost a whole file: a list and a user rule holding
// every form WebKit refuses still give five files WebKit accepts, with every
// good rule in them and each refused one counted.
TEST(BlockerCheck, RefusedFormsAreLeftOutAndTheFilesStillCompile)
{
    const std::vector<std::string> refused = {
        "/ads(banner/", "/ab)c/", "/+abc/", "/^*x/", "/a**bc/", "/[z-a]x/",
        std::string("/ad\0s/", 6), std::string("||cdn.example/ad\0x", 18), "||long.example/" + std::string(1 << 20, 'a'),
    };
    const std::string good = "||good1.example^\n/banner[0-9]+\\.gif/\n@@||good2.example/ok.js$script\n"
                             "##.good-generic\ngood3.example##.good-specific\n/^https?:\\/\\/ads\\./$image\n";
    std::string list = good;
    for (const std::string& line : refused)
        list += line + "\n";
    std::vector<ConverterSource> sources;
    sources.push_back({ BlockerSlot::ads, FilterListText::parse(list).rules, false });
    sources.push_back({ BlockerSlot::privacy, FilterListText::parse(list).rules, false });
    sources.push_back({ BlockerSlot::annoyances, FilterListText::parse(list).rules, false });
    sources.push_back({ BlockerSlot::security, FilterListText::parse(list).rules, true });
    sources.push_back({ BlockerSlot::custom, FilterListText::parse("/ads(banner/\n||user.example^").rules, false });
    const ConversionResult result = SafariConverter::convert(sources, ConverterOptions {});
    EXPECT_EQ(result.unsupported, 4 * static_cast<std::int64_t>(refused.size()) + 1);

    TempDir dir;
    for (const BlockerSlot slot : kAllBlockerSlots) {
        SCOPED_TRACE(std::string(rawValue(slot)));
        const BlockerOutput& output = result.blockers.at(slot);
        const std::filesystem::path file = dir / blockerSlotFileName(slot);
        TempDir::write(file, output.json);
        const CheckResult check = runCheck(file);
        EXPECT_EQ(check.output, "accepted " + std::to_string(output.ruleCount) + "\n");
        // The guard, the exception and every good rule; the custom file its user rule.
        const std::size_t expected = slot == BlockerSlot::custom ? 3 : 7;
        EXPECT_EQ(static_cast<std::size_t>(output.ruleCount), expected);
    }
}
