/*
 * Tests the settings backup: the exact bytes of an export, which documents can be read, and what
 * an import refuses, leaves out or keeps local. sample() supplies one filled backup for the
 * export, round trip and merge tests, while the others write their JSON by hand. decodeForImport
 * is stricter than decode about addresses the engine would fetch: one bad userscript refuses the
 * whole document, but a bad custom list is only dropped. halvonKeepingLocal then combines the
 * backup's record with the current one.
 */
#include "app/shell/HalvonModelBackup.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ovelix;
using namespace std::chrono_literals;
using ovelix::test::TempDir;

namespace {

// Dates in the export count seconds from this moment, so times built on it give known numbers in
// the text.
const TimePoint kReference = TimePoint(std::chrono::seconds(978307200)); // 2001-01-01T00:00:00Z

HalvonModelBackup sample()
{
    HalvonModelBackup b;
    b.settings.protectionEnabled = false;
    b.settings.allowlist = {"bank.example", "intranet.example"};
    b.settings.userRules = "||ads.example^\nexample.com##.banner";
    b.settings.hideReferrer = true;
    b.settings.autoUpdateHours = 6;
    b.halvon.httpsExclusions = {"bank.example"};
    b.halvon.useNetworkExtension = true;
    b.halvon.proxyPort = 19000;
    b.halvon.trustedNetworks = {"Home", "Office"};
    b.halvon.userscripts = {{"us-1", "https://scripts.example/a.user.js", true}};
    b.halvon.safeSearch = true;
    // The half second shows that fractions survive. It is exported as 800000000.5, which a double
    // holds exactly, so decoding gives back the same time.
    b.halvon.pausedUntil = kReference + 800000000s + 500ms;
    b.halvon.pausedSites = {{"news.example", kReference + 800000100s}};
    return b;
}

TEST(HalvonModelBackup, RoundTripsAndExportsTheSameBytesEveryTime)
{
    const HalvonModelBackup b = sample();
    const auto first = b.encode();
    ASSERT_TRUE(first);
    EXPECT_EQ(b.encode(), first);
    // Also compared with a backup built anew, so nothing tied to one object or to the moment of
    // export may get into the bytes.
    EXPECT_EQ(sample().encode(), first);

    const auto back = HalvonModelBackup::decode(*first);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    EXPECT_EQ(back->encode(), first) << "what is read back exports the same";
}

TEST(HalvonModelBackup, ExportIsPrettyWithKeysSortedAtEveryLevel)
{
    const std::string text = sample().encode().value();
    // rfind with position 0 can match only at the start, so this checks the opening bytes:
    // "halvon" sorts before "settings", and each colon has a space on both sides.
    EXPECT_EQ(text.rfind("{\n  \"halvon\" : {\n    \"blockGeolocation\" : false,\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n  \"settings\" : {\n"), std::string::npos);
    EXPECT_NE(text.find("\"pausedUntil\" : 800000000.5,"), std::string::npos) << "seconds since 2001";
    EXPECT_NE(text.find("\"url\" : \"https:\\/\\/scripts.example\\/a.user.js\""), std::string::npos);
    // Inside a userscript too: enabled, id, url.
    const auto enabled = text.find("\"enabled\" : true");
    EXPECT_LT(enabled, text.find("\"id\" : \"us-1\""));
    EXPECT_LT(text.find("\"id\" : \"us-1\""), text.find("\"url\" : \"https:"));
    EXPECT_NE(text.back(), '\n');
}

TEST(HalvonModelBackup, ExportFailsWithoutBytesOnTextThatIsNotUnicode)
{
    HalvonModelBackup b = sample();
    // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. One such network
    // name is enough to fail the whole export.
    b.halvon.trustedNetworks.push_back(std::string("\xc3\x28", 2));
    EXPECT_EQ(b.encode(), std::nullopt);
}

TEST(HalvonModelBackup, EmptyRecordsReadAsTheDefaults)
{
    // Missing members take their defaults and an unknown one such as "exportedBy" is ignored, so
    // only the two records themselves have to be there.
    const auto b = HalvonModelBackup::decode(R"({"settings": {}, "halvon": {}, "exportedBy": "someone"})");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->settings, AppSettings{});
    EXPECT_EQ(b->halvon, HalvonSettings{});
}

TEST(HalvonModelBackup, RefusesWhatIsNotABackup)
{
    // Both records must be present and be objects. Values are not converted: the text "18123" is
    // no port and the number 1 is no bool. A userscript entry without "enabled" is refused too,
    // although members missing from the records themselves get defaults.
    for (const char* text : {
             R"({"settings": {}})",
             R"({"halvon": {}})",
             R"({"settings": {}, "halvon": null})",
             R"({"settings": null, "halvon": {}})",
             R"({"settings": [], "halvon": {}})",
             R"({"settings": {}, "halvon": "defaults"})",
             R"({"settings": {}, "halvon": {"proxyPort": "18123"}})",
             R"({"settings": {"protectionEnabled": 1}, "halvon": {}})",
             R"({"settings": {}, "halvon": {"userscripts": [{"id": "us-1", "url": "https://a.example/x.js"}]}})",
             R"([{"settings": {}, "halvon": {}}])",
             R"({"settings": {}, "halvon": {})",
             "",
         }) {
        EXPECT_FALSE(HalvonModelBackup::decode(text)) << text;
        EXPECT_FALSE(HalvonModelBackup::decodeForImport(text)) << text;
    }
}

TEST(HalvonModelBackup, ImportRefusesUserscriptsTheEngineMustNotFetch)
{
    const auto withScript = [](const std::string& url) {
        // The address is pasted in unescaped, so it must not contain quotes or backslashes. It
        // belongs to the second script, which is switched off: neither that nor a good first
        // script may save a bad address.
        return R"({"settings": {}, "halvon": {"userscripts": [{"id": "us-1", "url": "https://ok.example/a.user.js", "enabled": true}, {"id": "us-2", "url": ")"
            + url + R"(", "enabled": false}]}})";
    };
    for (const char* url : {"http://plain.example/a.user.js", "file:///home/user/a.user.js", "HTTPS://a.example/x.js",
                            "https:///a.user.js", "javascript:alert(1)", " https://a.example/x.js", ""}) {
        EXPECT_TRUE(HalvonModelBackup::decode(withScript(url))) << url << ": a backup all the same";
        EXPECT_FALSE(HalvonModelBackup::decodeForImport(withScript(url))) << url;
    }
    const auto fine = HalvonModelBackup::decodeForImport(withScript("https://other.example/b.user.js"));
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->halvon.userscripts.size(), 2u);
    EXPECT_TRUE(HalvonModelBackup::decodeForImport(R"({"settings": {}, "halvon": {}})"));
}

// The engine reads every custom list, again on every retry: a backup must not
// point it at a device (file:///dev/zero fills memory), a pipe or a folder.
TEST(HalvonModelBackup, ImportKeepsOnlyCustomListsTheEngineMayFetch)
{
    TempDir dir;
    TempDir::write(dir / "mine.txt", "||ads.example^\n");
    std::filesystem::create_directory(dir / "folder");
    // The name looks like a text file but leads to a device, so the check has to follow the link
    // and judge its target.
    std::filesystem::create_symlink("/dev/zero", dir / "zero-link.txt");
    std::filesystem::create_symlink(dir / "mine.txt", dir / "mine-link.txt");
    ::mkfifo((dir / "pipe.txt").c_str(), 0600);
    const std::string fileUrl = "file://" + (dir / "mine.txt").string();
    struct Case {
        std::string url;
        // Whether the list is still there after import. Web addresses need a host; file addresses
        // need an empty host and a path that leads to an existing regular file.
        bool kept;
    } cases[] = {
        {"https://lists.example/a.txt", true},
        {"http://lists.example/b.txt", true},
        {"HTTPS://lists.example/c.txt", true},
        {fileUrl, true},
        {"file://localhost" + (dir / "mine.txt").string(), false}, // a host of its own
        {"file:///dev/zero", false},
        {"file://" + (dir / "zero-link.txt").string(), false},
        {"file://" + (dir / "mine-link.txt").string(), true}, // a link is what it points at
        {"file://" + (dir / "pipe.txt").string(), false},
        {"file://" + (dir / "folder").string(), false},
        {"file://" + (dir / "missing.txt").string(), false},
        {"file://server/share/list.txt", false},
        {"ftp://lists.example/d.txt", false},
        {"https:///no-host.txt", false},
        {"data:text/plain,||ads.example^", false},
    };
    Json lists = Json::array();
    int n = 0;
    // Ids run from custom-0 to custom-14 in table order, and the address doubles as the name.
    for (const Case& c : cases)
        lists.push_back({{"id", "custom-" + std::to_string(n++)}, {"name", c.url}, {"url", c.url}, {"enabled", true}});
    const Json document = {{"settings", {{"customLists", lists}}}, {"halvon", Json::object()}};
    const auto decoded = HalvonModelBackup::decode(document.dump());
    ASSERT_TRUE(decoded);
    // Plain decode keeps all 15 lists, so the drop to 5 further down must come from
    // decodeForImport.
    ASSERT_EQ(decoded->settings.customLists.size(), std::size(cases)) << "every address is absolute";

    const auto imported = HalvonModelBackup::decodeForImport(document.dump());
    ASSERT_TRUE(imported);
    std::vector<std::string> kept;
    for (const CustomFilterList& list : imported->settings.customLists)
        kept.push_back(list.url);
    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (c.kept)
            expected.push_back(c.url);
    // Compared as sequences, so the lists that are kept must also stay in their order.
    EXPECT_EQ(kept, expected);
}

TEST(HalvonModelBackup, ImportKeepsTheLocalCaptureMethodAndPort)
{
    const HalvonModelBackup b = sample(); // made with the extension on port 19000
    HalvonSettings current;
    current.proxyPort = 18200;
    // The backup has this switched on, so a merge that kept the local value would not match the
    // expected record.
    current.safeSearch = false;
    const HalvonSettings applied = b.halvonKeepingLocal(current);
    EXPECT_FALSE(applied.useNetworkExtension);
    EXPECT_EQ(applied.proxyPort, 18200);

    // Starts from the backup and replaces just the capture method and the port. Any other value
    // taken from the current settings that differs from the backup makes the comparison fail.
    HalvonSettings expected = b.halvon;
    expected.useNetworkExtension = false;
    expected.proxyPort = 18200;
    EXPECT_EQ(applied, expected) << "everything else, pauses and userscripts included, comes from the backup";
}

} // namespace
