/*
 * Tests the small documents that StoreDocuments keeps in the store's folder: update status,
 * activity counts, web extension status and configuration, and the picked rules. Most tests put
 * raw bytes on disk or read them back beside the calls, so they fix the file format as well as the
 * values returned. Dates come from a virtual clock. The picked rules are followed from being added
 * one per line to being moved into the user rules, including files that are damaged or were
 * written by another tool.
 */
#include "core/StoreDocuments.h"

#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

using namespace std::chrono_literals;
using ovelix::ActivityStats;
using ovelix::AppSettings;
using ovelix::Store;
using ovelix::StoreDocuments;
using ovelix::UpdateStatus;
using ovelix::WebExtensionConfig;
using ovelix::WebExtensionStatus;
using ovelix::test::TempDir;
using ovelix::test::VirtualTime;

namespace {

struct DocumentsFixture : ::testing::Test {
    TempDir dir;
    VirtualTime time; // 2026-01-01T00:00:00Z
    // Built from the folder and the clock, so it must be declared after both: members are
    // initialised in the order of their declaration.
    StoreDocuments docs{Store(dir.path()), time};

    std::string file(const char* name) const { return TempDir::read(dir / name); }
    bool exists(const char* name) const { return std::filesystem::exists(dir / name); }
    void put(const char* name, const std::string& bytes) const { TempDir::write(dir / name, bytes); }
};

} // namespace

TEST_F(DocumentsFixture, MissingOrBrokenDocumentsReadAsTheirDefaults)
{
    // The null pointer stands for a missing file. The last entry is valid JSON, but holds nothing
    // that these documents need.
    const char* broken[] = {nullptr, "", "not json", "[]", "{\"lists\":{}}"};
    for (const char* bytes : broken) {
        for (const char* name : {StoreDocuments::kStatusFile, StoreDocuments::kStatsFile,
                                 StoreDocuments::kWebExtensionStatusFile, StoreDocuments::kWebExtensionConfigFile}) {
            std::filesystem::remove(dir / name);
            if (bytes)
                put(name, bytes);
        }
        EXPECT_EQ(docs.loadStatus(), UpdateStatus::empty());
        EXPECT_EQ(docs.loadStats(), ActivityStats::startingAt(time.now()));
        EXPECT_EQ(docs.loadWebExtensionStatus(), WebExtensionStatus{});
        // Has no default to fall back on, so a missing configuration can be told apart from one
        // that was written.
        EXPECT_FALSE(docs.loadWebExtensionConfig().has_value());
    }
    // A broken document is left as it was.
    EXPECT_EQ(file(StoreDocuments::kStatusFile), "{\"lists\":{}}");
}

TEST_F(DocumentsFixture, DocumentsAreWrittenCompactAndSortedAndReadBack)
{
    WebExtensionStatus status;
    // Values that are not set are left out of the document instead of being written as null.
    EXPECT_EQ(status.encode().dump(), "{}");

    AppSettings settings = AppSettings::defaults();
    settings.allowlist = {"example.com/x"};
    const WebExtensionConfig config(settings, 4);
    docs.saveWebExtensionConfig(config);
    const std::string written = file(StoreDocuments::kWebExtensionConfigFile);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It stops after the first tracking parameter, which lets the rest of that list change freely.
    EXPECT_EQ(written.rfind("{\"allowlist\":[\"example.com\\/x\"],\"enabled\":true,\"hideReferrer\":false,"
                            "\"revision\":4,\"sendGlobalPrivacyControl\":true,\"stripTrackingParameters\":true,"
                            "\"trackingParameters\":[\"utm_source\",",
                            0),
              0u)
        << written;
    EXPECT_EQ(written.find(' '), std::string::npos);
    EXPECT_EQ(docs.loadWebExtensionConfig(), config);

    UpdateStatus update;
    update.lastUpdate = time.now() + 1500ms; // fractions are dropped
    update.blockerRules = {{"security", 2}};
    docs.saveStatus(update);
    // Dates are stored in whole seconds, so 1500 ms after the start reads back as 1 s after it.
    update.lastUpdate = time.now() + 1s;
    EXPECT_EQ(docs.loadStatus(), update);
}

TEST_F(DocumentsFixture, RecordingActivityClampsEachCountAndKeepsTheStart)
{
    // Each count is held between 0 and 1000 per call: -5 adds 0 and 2500 adds 1000. The next call
    // adds 7 and a full 1000, which makes 7 and 2000.
    docs.recordActivity(-5, 2500);
    EXPECT_EQ(file(StoreDocuments::kStatsFile),
              "{\"linksCleaned\":1000,\"since\":\"2026-01-01T00:00:00Z\",\"videoAdsRemoved\":0}");

    time.advance(1h);
    docs.recordActivity(7, 1000);
    EXPECT_EQ(docs.loadStats(), (ActivityStats{7, 2000, VirtualTime::time_point(VirtualTime::kStart)}));

    // Counters saturate instead of wrapping.
    const auto max = std::numeric_limits<std::int64_t>::max();
    // One below the largest value, so adding 1000 must stop at the maximum. The other counter goes
    // from 1 to 2 as usual, and the older start date is kept.
    put(StoreDocuments::kStatsFile, "{\"linksCleaned\":" + std::to_string(max - 1)
                                        + ",\"since\":\"2025-06-01T00:00:00Z\",\"videoAdsRemoved\":1}");
    docs.recordActivity(1, 1000);
    const ActivityStats saturated = docs.loadStats();
    EXPECT_EQ(saturated.linksCleaned, max);
    EXPECT_EQ(saturated.videoAdsRemoved, 2);
    EXPECT_EQ(saturated.since, *ovelix::parseIsoDate("2025-06-01T00:00:00Z"));

    docs.resetStats();
    EXPECT_EQ(docs.loadStats(), ActivityStats::startingAt(time.now()));
}

TEST_F(DocumentsFixture, WebExtensionStatusKeepsWhatWasNotReported)
{
    docs.clearAllWebsites();
    EXPECT_EQ(file(StoreDocuments::kWebExtensionStatusFile), "{\"allWebsites\":false}");

    put(StoreDocuments::kWebExtensionStatusFile, "{\"allWebsites\":true,\"lastSeen\":\"2025-01-01T00:00:00Z\"}");
    time.advance(90s);
    // With nothing reported about website access, only the date moves on and the stored true
    // remains.
    docs.markWebExtensionSeen(std::nullopt);
    EXPECT_EQ(docs.loadWebExtensionStatus(), (WebExtensionStatus{time.now(), true}));
    docs.markWebExtensionSeen(false);
    EXPECT_EQ(docs.loadWebExtensionStatus(), (WebExtensionStatus{time.now(), false}));

    const auto seen = time.now();
    time.advance(1h);
    docs.clearAllWebsites();
    // Clearing the access is not a sighting of the extension, so the date stays where it was an
    // hour before.
    EXPECT_EQ(docs.loadWebExtensionStatus(), (WebExtensionStatus{seen, false}));
}

TEST_F(DocumentsFixture, PickedRulesAreAddedOnePerLineOnce)
{
    EXPECT_EQ(docs.readPickedRules(), "");
    docs.addPickedRule("example.com##.ad\nbanner");
    // The line feed in the rule before became a space, so this is the same rule and is not added
    // again. Without that replacement one rule would turn into two lines.
    docs.addPickedRule("example.com##.ad banner");
    docs.addPickedRule(" spaced ");
    EXPECT_EQ(file(StoreDocuments::kPickedRulesFile), "example.com##.ad banner\n spaced \n");

    put(StoreDocuments::kPickedRulesFile, "a\r\nb"); // another tool's file, last line unended
    // Found despite the carriage return at the end of its line, so nothing is added. The rule
    // after it first needs a line feed behind "b", or the two would merge into "bc".
    docs.addPickedRule("a");
    docs.addPickedRule("c");
    EXPECT_EQ(file(StoreDocuments::kPickedRulesFile), "a\r\nb\nc\n");

    // The byte FF never occurs in UTF-8, and here a single bad byte makes the whole text read as
    // empty.
    put(StoreDocuments::kPickedRulesFile, "bad \xFF byte\n");
    EXPECT_EQ(docs.readPickedRules(), "");
}

// One bad byte (another tool's write, a damaged disk) must not cost the
// other picked rules: they stay, and the damaged file is kept aside.
TEST_F(DocumentsFixture, ADamagedPickedRulesFileKeepsItsReadableLines)
{
    const std::string damaged = "first##.ad\nbad \xFF byte\n\nsecond##.ad\r\nlast##.ad";
    put(StoreDocuments::kPickedRulesFile, damaged);
    docs.addPickedRule("new##.ad");
    // The bad line and the empty one are gone, the carriage return is kept, and the unended last
    // line gets its line feed before the new rule follows.
    EXPECT_EQ(file(StoreDocuments::kPickedRulesFile), "first##.ad\nsecond##.ad\r\nlast##.ad\nnew##.ad\n");
    EXPECT_EQ(file((std::string(StoreDocuments::kPickedRulesFile) + Store::kUnreadableSuffix).c_str()), damaged);

    // C3 opens a two-byte character that the line feed cuts short, so this line is unreadable too.
    put(StoreDocuments::kPickedRulesFile, "kept##.ad\n\xC3\n");
    AppSettings settings = AppSettings::defaults();
    settings.userRules = "mine";
    EXPECT_TRUE(docs.removePickedRules(settings));
    EXPECT_EQ(settings.userRules, "mine\nkept##.ad");
    EXPECT_FALSE(exists(StoreDocuments::kPickedRulesFile));
}

TEST_F(DocumentsFixture, RemovingPickedRulesMovesNewOnesIntoTheUserRules)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string rulesBefore;
        // Says whether the file held any rules, not whether the user rules changed: "already
        // there" counts as moved although the text stays the same.
        bool moved;
        std::string rulesAfter;
    } cases[] = {
        {"repeated picks, rules without final line feed", "a\nb\na\n", "a", true, "a\nb"},
        {"rules ending in a line feed", "b\n", "a\n", true, "a\n\nb"},
        {"empty rules", "x\n\ny\n", "", true, "x\ny"},
        {"carriage returns of another tool", "x\r\ny\r\n", "y", true, "y\nx"},
        {"already there", "a\n", "a\nb", true, "a\nb"},
        {"only empty lines", "\n\n", "a", false, "a"},
        {"no file", std::nullopt, "a", false, "a"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir / StoreDocuments::kPickedRulesFile);
        if (c.file)
            put(StoreDocuments::kPickedRulesFile, *c.file);
        AppSettings settings = AppSettings::defaults();
        settings.userRules = c.rulesBefore;
        EXPECT_EQ(docs.removePickedRules(settings), c.moved) << c.name;
        EXPECT_EQ(settings.userRules, c.rulesAfter) << c.name;
        // The file goes only when its rules were taken over; one with nothing but empty lines
        // stays in place.
        EXPECT_EQ(exists(StoreDocuments::kPickedRulesFile), !c.moved && c.file.has_value()) << c.name;
    }
}

TEST(StoreDocuments, WritesThatCannotHappenAreDropped)
{
    TempDir dir;
    TempDir::write(dir / "file", "x");
    VirtualTime time;
    // A regular file stands where the path needs a folder, so the store can't create its own. The
    // calls below must return normally all the same, and the loads give their defaults.
    const StoreDocuments docs(Store(dir / "file" / "store"), time);
    docs.recordActivity(1, 1);
    docs.markWebExtensionSeen(true);
    docs.addPickedRule("rule");
    docs.saveStatus(UpdateStatus::empty());
    EXPECT_EQ(docs.loadStats(), ActivityStats::startingAt(time.now()));
    EXPECT_EQ(docs.readPickedRules(), "");
    AppSettings settings = AppSettings::defaults();
    EXPECT_FALSE(docs.removePickedRules(settings));
}
