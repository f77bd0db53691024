/*
 * Tests the store that keeps the settings and other JSON documents as files in one folder. They
 * cover the paths it hands out, the exact bytes it writes, and what it does when a file is
 * unreadable or the folder can't be created. Failed saves report false and failed loads give a
 * fallback, so no test expects an exception. The last test picks the folder itself, from a group
 * container or the support folder.
 */
#include "core/Store.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace ovelix;
using ovelix::test::TempDir;

namespace {

AppSettings sample()
{
    AppSettings s;
    s.level = ProtectionLevel::custom;
    s.enabledLists = {"easylist", "oisd-nsfw"};
    s.customLists = {{"custom-1", "Mine", "https://example.com/a.txt", true}};
    s.userRules = "||ads.example^\nexample.com##.ad";
    // Out of alphabetical order on purpose for the byte test: object keys are sorted when written,
    // but this list must keep its order.
    s.allowlist = {"b.example", "a.example"};
    s.dns.providerID = "quad9";
    return s;
}

} // namespace

TEST(Store, CreatesItsFolders)
{
    TempDir dir;
    Store store(dir / "deep" / "Ovelix Halvon");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "deep" / "Ovelix Halvon" / "lists"));
    EXPECT_EQ(store.listsDirectory(), dir / "deep" / "Ovelix Halvon" / "lists");
    EXPECT_EQ(store.listFileURL("easylist"), dir / "deep" / "Ovelix Halvon" / "lists" / "easylist.txt");
    EXPECT_EQ(store.blockerFileURL(BlockerSlot::security), dir / "deep" / "Ovelix Halvon" / "blocker-security.json");
}

TEST(Store, ListFileRefusesIdsThatLeaveTheFolder)
{
    TempDir dir;
    Store store(dir.path());
    // The explicit length keeps the zero byte inside the last identifier; as a plain literal it
    // would end after "a" and be accepted.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../settings", "a/b", "a\\b", std::string("a\0b", 3)})
        EXPECT_FALSE(store.listFileURL(id)) << id;
    // Dots are refused only when the whole name is "." or ".."; inside a longer name they don't
    // lead out of the folder.
    for (std::string id : {"custom-1", "...", ".hidden", "a..b", "ü"})
        EXPECT_TRUE(store.listFileURL(id)) << id;
}

TEST(Store, GoldenSettingsBytes)
{
    TempDir dir;
    Store store(dir.path());
    ASSERT_TRUE(store.saveSettings(sample()));
    // Compares the whole text, so a renamed key, a changed default or another way of escaping
    // slashes fails here even if the settings still load.
    EXPECT_EQ(TempDir::read(dir / "settings.json"),
              R"({"allowlist":["b.example","a.example"],"autoRegionalLists":true,"autoUpdateHours":24,)"
              R"("blockThirdPartyCookies":false,"customLists":[{"enabled":true,"id":"custom-1","name":"Mine",)"
              R"("url":"https:\/\/example.com\/a.txt"}],"dns":{"customURL":"","providerID":"quad9"},)"
              R"("enabledLists":["easylist","oisd-nsfw"],"extraLanguageLists":[],"hideReferrer":false,)"
              R"("level":"custom","protectionEnabled":true,"sendGlobalPrivacyControl":true,)"
              R"("stripTrackingParameters":true,"userRules":"||ads.example^\nexample.com##.ad",)"
              R"("youtubeAdBlocking":true,"youtubeHideShorts":false})");
    EXPECT_EQ(store.loadSettings(), sample());
}

TEST(Store, UnreadableSettingsAreKeptAside)
{
    struct Case {
        const char* what;
        std::string content;
        bool keptAside;
    } cases[] = {
        {"not JSON", "{\"allowlist\":[\"a.example\"", true},
        {"an array", "[]", true},
        {"wrong type", R"({"protectionEnabled":"yes","allowlist":["mine.example"]})", true},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Store store(dir.path());
        // An earlier copy shows both outcomes: unreadable content replaces it, while an empty
        // settings file has nothing worth keeping and leaves it alone.
        TempDir::write(dir / "settings.json.unreadable", "older copy");
        TempDir::write(dir / "settings.json", c.content);
        // One field of the wrong type rejects the whole document, so even the valid allowlist
        // beside it gives way to the defaults.
        EXPECT_EQ(store.loadSettings(), AppSettings::defaults());
        EXPECT_EQ(TempDir::read(dir / "settings.json"), c.content); // left in place
        EXPECT_EQ(TempDir::read(dir / "settings.json.unreadable"), c.keptAside ? c.content : "older copy");
    }
    // A missing file is just the defaults; nothing is kept aside.
    TempDir dir;
    Store store(dir.path());
    EXPECT_EQ(store.loadSettings(), AppSettings::defaults());
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.unreadable"));
}

TEST(Store, PartialSettingsKeepTheirValues)
{
    TempDir dir;
    Store store(dir.path());
    // Absent keys, unlike wrong types, don't spoil the document: each takes its default and the
    // two given values are kept.
    TempDir::write(dir / "settings.json", R"({"allowlist":["mine.example"],"autoUpdateHours":6})");
    const AppSettings s = store.loadSettings();
    EXPECT_EQ(s.allowlist, std::vector<std::string>{"mine.example"});
    EXPECT_EQ(s.autoUpdateHours, 6);
    EXPECT_EQ(s.level, ProtectionLevel::standard);
}

TEST(Store, FolderThatCannotBeCreated)
{
    TempDir dir;
    TempDir::write(dir / "file", "a regular file");
    // The constructor doesn't report the failure; it shows only when something is saved.
    Store store(dir / "file" / "Ovelix");
    std::string reason;
    EXPECT_FALSE(store.saveSettings(sample(), &reason));
    EXPECT_EQ(reason, "Not a directory") << "the system's reason, for the user";
    EXPECT_EQ(store.loadSettings(), AppSettings::defaults());
    EXPECT_FALSE(store.save(Json::object(), "status.json"));
    EXPECT_FALSE(store.loadJson("status.json"));
    EXPECT_EQ(TempDir::read(dir / "file"), "a regular file");
}

TEST(Store, SaveIsSortedCompactAndKeepsOldFileOnEncodingFailure)
{
    TempDir dir;
    Store store(dir.path());
    ASSERT_TRUE(store.save(Json{{"b", {{"z", 1}, {"a", "x/y"}}}, {"a", Json::array()}}, "doc.json"));
    EXPECT_EQ(TempDir::read(dir / "doc.json"), R"({"a":[],"b":{"a":"x\/y","z":1}})");
    // A lone FF byte is not valid UTF-8 and can't be written as JSON. The save must fail without
    // harming the document already on disk.
    EXPECT_FALSE(store.save(Json{{"bad", std::string("\xff")}}, "doc.json"));
    EXPECT_EQ(TempDir::read(dir / "doc.json"), R"({"a":[],"b":{"a":"x\/y","z":1}})");
    EXPECT_EQ(store.load<int>("doc.json", [](const Json& j) -> std::optional<int> { return j["b"]["z"].get<int>(); }, 0), 1);
    // The fallback 7 comes back and not the decoder's 5, so the decoder has no say when there is
    // no file.
    EXPECT_EQ(store.load<int>("missing.json", [](const Json&) -> std::optional<int> { return 5; }, 7), 7);
}

TEST(Store, ForBundle)
{
    TempDir dir;
    const auto support = dir / "support";
    const auto container = dir / "group";
    // Knows a single group, so any other name takes the path of a container that isn't available.
    const auto lookup = [&](const std::string& group) -> std::optional<std::filesystem::path> {
        if (group == "group.known")
            return container;
        return std::nullopt;
    };
    struct Case {
        std::optional<Json> value;
        std::filesystem::path expected;
    } cases[] = {
        {std::nullopt, support / "Ovelix"},
        {Json(5), support / "Ovelix"},
        {Json(""), support / "Ovelix"},
        {Json("group.unknown"), support / "Ovelix"},
        {Json("group.known"), container / "Ovelix"},
    };
    for (const auto& c : cases) {
        // Only a non-empty string that the lookup can resolve selects the container. A missing
        // value, a number, an empty string or an unknown group falls back to the support folder.
        const Store store = Store::forBundle(c.value, lookup, support);
        EXPECT_EQ(store.directory(), c.expected);
        // The folders are created wherever the choice falls, since neither parent exists
        // beforehand.
        EXPECT_TRUE(std::filesystem::is_directory(c.expected / "lists"));
    }
}
