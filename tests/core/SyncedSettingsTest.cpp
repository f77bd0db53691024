/*
 * Checks the synchronised part of the settings: its JSON form, what make takes out of AppSettings,
 * how apply puts a payload into a device's settings, and how mergeForEnable joins a stored payload
 * with local settings. Many tests start from samplePayload, change a few fields and compare the
 * outcome. Times are written as seconds counted from kOrigin, so an offset added to kOrigin is the
 * number found in the JSON. Decoding is all or nothing: one required field that is missing or has
 * the wrong type gives an empty optional, with no partly filled payload.
 */
#include "core/SyncedSettings.h"

#include "core/FilterCatalog.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using ovelix::AppSettings;
using ovelix::FilterCatalog;
using ovelix::ProtectionLevel;
using ovelix::SyncedSettings;
using ovelix::TimePoint;

namespace {

// 2001-01-01T00:00:00Z, the payload's time origin.
const TimePoint kOrigin{std::chrono::seconds(978307200)};

// Takes whichever id comes first in the catalog, so the tests need no literal list id. The catalog
// must name at least one adult list, since begin() of an empty set cannot be dereferenced.
std::string adultID()
{
    return *FilterCatalog::adultListIDs().begin();
}

SyncedSettings samplePayload()
{
    AppSettings settings = AppSettings::defaults();
    // C3 A9 is é as the single code point U+00E9; the same-content test compares it with the
    // two-code-point spelling.
    settings.allowlist = {"example.com", "b\xC3\xA9.org"};
    settings.userRules = "||ads.example^\nexample.org##.banner";
    return SyncedSettings::make(settings, kOrigin + 12s + 500ms, "DEVICE-A");
}

} // namespace

TEST(SyncedSettings, EncodesCompactlyInFieldOrderWithEscapedSlashesAndFractionalSeconds)
{
    SyncedSettings payload = samplePayload();
    // These slashes are the payload's only ones, so the expected text shows each of them written
    // as \/.
    payload.userRules = "/ads/";
    payload.allowlist = {};
    payload.extraLanguageLists = {};
    payload.customLists = {};
    const auto bytes = payload.encode();
    ASSERT_TRUE(bytes);
    // Empty lists are still written, as [], because decode refuses a payload without customLists.
    // The date is kOrigin + 12 s + 500 ms, hence 12.5.
    EXPECT_EQ(*bytes,
              "{\"level\":\"standard\",\"customLists\":[],\"autoRegionalLists\":true,\"extraLanguageLists\":[],"
              "\"adultBlocking\":false,\"allowlist\":[],\"userRules\":\"\\/ads\\/\",\"youtubeAdBlocking\":true,"
              "\"youtubeHideShorts\":false,\"modified\":12.5,\"device\":\"DEVICE-A\"}");
}

TEST(SyncedSettings, DecodesAnyKeyOrderAndKeepsSubmillisecondDates)
{
    SyncedSettings payload = samplePayload();
    payload.level = ProtectionLevel::custom;
    payload.customLists = {"x", "y"};
    // A date that came from the stored form reads back to the same time,
    // microseconds included.
    payload.modified = *ovelix::dateFromReferenceSeconds(787654321.123456);
    const auto bytes = payload.encode();
    ASSERT_TRUE(bytes);
    // The six decimals have to survive the time point as well as the number writer; a clock type
    // of millisecond precision would give 787654321.123.
    EXPECT_NE(bytes->find("\"modified\":787654321.123456,"), std::string::npos) << *bytes;
    EXPECT_EQ(SyncedSettings::decode(*bytes), payload);

    // Besides the turned-round key order, this text holds an unknown key, which is skipped, a date
    // before the origin, and the list id "l" twice, which becomes one entry in the set.
    const std::string reordered =
        "{\"device\":\"D\",\"modified\":-1.25,\"unknown\":{\"x\":1},\"youtubeHideShorts\":true,"
        "\"youtubeAdBlocking\":false,\"userRules\":\"a\",\"allowlist\":[\"h.com\"],\"adultBlocking\":true,"
        "\"extraLanguageLists\":[\"l\",\"l\"],\"autoRegionalLists\":false,\"customLists\":[],\"level\":\"strict\"}";
    const auto read = SyncedSettings::decode(reordered);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->level, ProtectionLevel::strict);
    EXPECT_EQ(read->extraLanguageLists, (std::set<std::string>{"l"}));
    // A negative number counts back from the origin: -1.25 is 1250 ms before it.
    EXPECT_EQ(read->modified, kOrigin - 1250ms);
    EXPECT_TRUE(read->adultBlocking);
    EXPECT_EQ(read->device, "D");
}

TEST(SyncedSettings, AnythingMissingOrMistypedReadsAsNoEntry)
{
    const std::string good = *samplePayload().encode();
    // Both helpers parse good afresh, so each text they build differs from a valid payload in one
    // key and a failure points at that key.
    auto without = [&](const std::string& key) {
        auto json = *ovelix::parseJson(good);
        json.erase(key);
        return json.dump();
    };
    auto with = [&](const std::string& key, const ovelix::Json& value) {
        auto json = *ovelix::parseJson(good);
        json[key] = value;
        return json.dump();
    };
    // The first three are no JSON object at all. Among the rest, 1 does not pass for a boolean, a
    // date string does not pass for the number of seconds, and null does not pass for an empty
    // text.
    const std::string bad[] = {
        "",
        "not json",
        "[]",
        without("level"),
        without("modified"),
        without("device"),
        without("customLists"),
        with("level", "extreme"),
        with("modified", "2026-01-01T00:00:00Z"),
        with("adultBlocking", 1),
        with("allowlist", "a.com"),
        with("userRules", nullptr),
    };
    for (const auto& text : bad)
        EXPECT_FALSE(SyncedSettings::decode(text).has_value()) << text;
}

TEST(SyncedSettings, MakeTakesTheSharedPart)
{
    AppSettings settings = AppSettings::defaults();
    settings.applyLevel(ProtectionLevel::strict, {});
    settings.enabledLists.insert(adultID());
    settings.protectionEnabled = false;
    const auto strict = SyncedSettings::make(settings, kOrigin, "D");
    // With a preset the lists follow from the level, so customLists stays empty although
    // enabledLists holds at least the adult list, which shows up through the flag instead.
    EXPECT_EQ(strict.level, ProtectionLevel::strict);
    EXPECT_TRUE(strict.customLists.empty());
    EXPECT_TRUE(strict.adultBlocking);

    // Setting the field directly, without applyLevel, marks the lists as the user's own; make then
    // carries enabledLists as customLists.
    settings.level = ProtectionLevel::custom;
    settings.enabledLists = {"a", "b"};
    const auto custom = SyncedSettings::make(settings, kOrigin, "D");
    EXPECT_EQ(custom.customLists, (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(custom.adultBlocking);
}

TEST(SyncedSettings, SameContentIgnoresTimeAndDeviceButNotAllowlistOrder)
{
    const SyncedSettings a = samplePayload();
    SyncedSettings b = a;
    // When and where a payload was made counts for == but not for hasSameContent, so two devices
    // with the same choices compare as having the same content.
    b.modified += 1h;
    b.device = "OTHER";
    EXPECT_TRUE(a.hasSameContent(b));
    EXPECT_FALSE(a == b);

    SyncedSettings decomposed = a;
    decomposed.allowlist[1] = "be\xCC\x81.org"; // the same text, decomposed
    EXPECT_TRUE(a.hasSameContent(decomposed));

    SyncedSettings reordered = a;
    std::swap(reordered.allowlist[0], reordered.allowlist[1]);
    EXPECT_FALSE(a.hasSameContent(reordered));
    SyncedSettings rules = a;
    // The rules are compared without trimming: one trailing line break is already a change.
    rules.userRules += "\n";
    EXPECT_FALSE(a.hasSameContent(rules));
    SyncedSettings shorts = a;
    shorts.youtubeHideShorts = !shorts.youtubeHideShorts;
    EXPECT_FALSE(a.hasSameContent(shorts));
}

TEST(SyncedSettings, ApplyingACustomPayloadTakesItsListsAndTheAdultChoice)
{
    AppSettings local = AppSettings::defaults();
    local.protectionEnabled = false;
    local.blockThirdPartyCookies = true;
    local.autoUpdateHours = 6;
    local.dns.providerID = "quad9";

    SyncedSettings payload = SyncedSettings::make(AppSettings::defaults(), kOrigin, "D");
    payload.level = ProtectionLevel::custom;
    // customLists names the adult list while the flag says no. The flag wins, so easylist alone is
    // left enabled.
    payload.customLists = {"easylist", adultID()};
    payload.adultBlocking = false;
    payload.allowlist = {"a.com"};
    payload.userRules = "rule";
    payload.youtubeHideShorts = true;

    const AppSettings applied = payload.apply(local, {"en"});
    EXPECT_EQ(applied.level, ProtectionLevel::custom);
    EXPECT_EQ(applied.enabledLists, (std::set<std::string>{"easylist"}));
    EXPECT_EQ(applied.allowlist, (std::vector<std::string>{"a.com"}));
    EXPECT_EQ(applied.userRules, "rule");
    EXPECT_TRUE(applied.youtubeHideShorts);
    // Not carried by the payload: stays.
    EXPECT_FALSE(applied.protectionEnabled);
    EXPECT_TRUE(applied.blockThirdPartyCookies);
    EXPECT_EQ(applied.autoUpdateHours, 6);
    EXPECT_EQ(applied.dns.providerID, "quad9");

    // The reverse case: the flag adds the adult list although customLists does not name it.
    payload.adultBlocking = true;
    payload.customLists = {"easylist"};
    EXPECT_EQ(payload.apply(local, {"en"}).enabledLists, (std::set<std::string>{"easylist", adultID()}));
}

TEST(SyncedSettings, ApplyingAPresetDerivesTheListsFromTheSynchronisedChoices)
{
    AppSettings local = AppSettings::defaults();
    local.enabledLists.insert(adultID()); // the adult choice comes from the payload, not from here

    SyncedSettings payload = SyncedSettings::make(AppSettings::defaults(), kOrigin, "D");
    payload.level = ProtectionLevel::lockdown;
    payload.autoRegionalLists = false;
    payload.extraLanguageLists = {"extra-list"};
    payload.adultBlocking = false;

    // Rebuilds by hand what apply should give. The two list choices must be set before applyLevel,
    // because extra-list gets into enabledLists through that call.
    AppSettings expected = local;
    expected.autoRegionalLists = false;
    expected.extraLanguageLists = {"extra-list"};
    expected.applyLevel(ProtectionLevel::lockdown, {"de-DE"});
    // The payload's adult flag is off, so the id inserted into local above must not survive.
    expected.enabledLists.erase(adultID());

    const AppSettings applied = payload.apply(local, {"de-DE"});
    EXPECT_EQ(applied.level, ProtectionLevel::lockdown);
    EXPECT_EQ(applied.enabledLists, expected.enabledLists);
    EXPECT_TRUE(applied.enabledLists.count("extra-list"));
    EXPECT_FALSE(applied.enabledLists.count(adultID()));
    // Neither flag is part of the encoded payload, yet both must be on once lockdown has been
    // applied.
    EXPECT_TRUE(applied.blockThirdPartyCookies);
    EXPECT_TRUE(applied.hideReferrer);
}

// Local rule lines are trimmed, blank ones are skipped, and a line is added if no trimmed remote
// line equals it: "b" counts as present when the remote text has " b". Repeats among the local
// lines are kept, so "c\nc" adds c twice, whereas a repeated allowlist entry z is added once. The
// remote text loses its trailing line breaks only when something is appended.
TEST(SyncedSettings, MergingForEnableAddsOnlyWhatTheLocalSideHasMore)
{
    struct Case {
        const char* name;
        std::vector<std::string> remoteAllow, localAllow, mergedAllow;
        std::string remoteRules, localRules, mergedRules;
    } cases[] = {
        {"union in remote order", {"x", "y"}, {"y", "z", "z"}, {"x", "y", "z"}, "a\nb", " b\n\tb \n", "a\nb"},
        {"new trimmed lines follow", {}, {}, {}, "a\nb", "b\n c\n", "a\nb\nc"},
        {"nothing new keeps the text byte for byte", {}, {"x"}, {"x"}, "a\n b\n\n\n", "b\na", "a\n b\n\n\n"},
        {"trailing line breaks are trimmed before adding", {}, {}, {}, "a\r\n\n", "c\nc", "a\nc\nc"},
        {"empty remote", {}, {}, {}, "", "x\n\ny", "x\ny"},
        {"canonically equal lines are not added", {}, {}, {}, "caf\xC3\xA9", "cafe\xCC\x81", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SyncedSettings remote = samplePayload();
        remote.allowlist = c.remoteAllow;
        remote.userRules = c.remoteRules;
        AppSettings local = AppSettings::defaults();
        local.allowlist = c.localAllow;
        local.userRules = c.localRules;
        // Level and YouTube blocking differ from the remote side, so a merge that took either from
        // local would fail the last comparison.
        local.level = ProtectionLevel::custom;
        local.youtubeAdBlocking = !remote.youtubeAdBlocking;

        const SyncedSettings merged = SyncedSettings::mergeForEnable(remote, local);
        EXPECT_EQ(merged.allowlist, c.mergedAllow) << c.name;
        EXPECT_EQ(merged.userRules, c.mergedRules) << c.name;
        // Everything else is the stored payload's.
        SyncedSettings rest = merged;
        // Putting the two merged fields back lets one comparison cover the remaining ones,
        // modified and device included.
        rest.allowlist = remote.allowlist;
        rest.userRules = remote.userRules;
        EXPECT_EQ(rest, remote) << c.name;
    }
}
