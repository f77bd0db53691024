/*
 * Tests the settings record through its JSON text and its file on disk: defaults, strict decoding,
 * the exact written form, equality, loading and saving. decoded() turns text into a record and
 * reports a failure, while everythingSet() supplies a record in which a key lost on the way would
 * show, because it would come back as its default. Reading accepts missing, null and unknown
 * top-level keys but refuses the whole record for a value of the wrong type.
 */
#include "app/shell/HalvonSettings.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <set>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

// 2001-01-01T00:00:00Z, the origin of the stored dates.
const TimePoint kReference = TimePoint(std::chrono::seconds(978307200));

HalvonSettings decoded(const std::string& text)
{
    auto settings = HalvonSettings::decode(text);
    EXPECT_TRUE(settings) << text;
    // Falls back to the defaults so the test can go on; the expectation above has already recorded
    // the failure.
    return settings.value_or(HalvonSettings{});
}

// A record with every field away from its default.
HalvonSettings everythingSet()
{
    HalvonSettings s;
    s.httpsFiltering = false;
    s.httpsExclusions = {"bank.example", "apple.com"};
    s.useNetworkExtension = true;
    s.removeClientData = false;
    s.proxyPort = 19000;
    s.dnsProviderID = "custom";
    s.dnsCustomURL = "https://dns.example/dns-query";
    s.dnsOnlyUntrusted = true;
    s.trustedNetworks = {"Home", "Café Zürich"};
    s.blockUndecrypted = false;
    s.excludedApps = {"/usr/bin/curl"};
    s.userscripts = {{"us-1", "https://example.com/a.user.js", true}, {"us-2", "https://example.com/b.user.js", false}};
    s.blockWebRTC = true;
    s.blockGeolocation = true;
    s.blockNotifications = true;
    s.firstPartyCookieMinutes = 1440;
    s.safeSearch = true;
    // A quarter of a second is exact in binary, so the fraction can survive the trip through a
    // number of seconds.
    s.pausedUntil = kReference + 800000000s + 250ms;
    s.pausedSites = {{"news.example", kReference + 800000100s}, {"shop.example", kReference + 800000200s}};
    return s;
}

TEST(HalvonSettings, DefaultExclusionsAreTwelveDistinctHosts)
{
    const auto& hosts = HalvonSettings::defaultHTTPSExclusions();
    ASSERT_EQ(hosts.size(), 12u);
    // A set drops duplicates, so a repeated host would bring this below 12.
    EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()).size(), 12u);
    for (const std::string& host : hosts) {
        EXPECT_EQ(host.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ /:"), std::string::npos) << host;
        EXPECT_NE(host.find('.'), std::string::npos) << host;
    }
}

TEST(HalvonSettings, MissingAndNullKeysTakeTheirDefaults)
{
    const HalvonSettings empty = decoded("{}");
    // Equality alone would still pass if a default changed, so the checks after it pin single
    // values.
    EXPECT_EQ(empty, HalvonSettings{});
    EXPECT_EQ(empty.httpsExclusions, HalvonSettings::defaultHTTPSExclusions());
    EXPECT_TRUE(empty.httpsFiltering);
    EXPECT_EQ(empty.proxyPort, 18123);
    EXPECT_EQ(empty.dnsProviderID, "system");
    EXPECT_TRUE(empty.blockUndecrypted);
    EXPECT_TRUE(empty.removeClientData);
    EXPECT_FALSE(empty.pausedUntil);

    HalvonSettings portOnly;
    portOnly.proxyPort = 8080;
    EXPECT_EQ(decoded(R"({"proxyPort": 8080})"), portOnly);

    // Every key null reads as the defaults.
    Json allNull = Json::object();
    // Taken from everythingSet() because a default record leaves pausedUntil out. It is kept in a
    // variable because items() refers to the object, which has to outlive the loop.
    const OrderedJson full = everythingSet().toJson();
    for (const auto& item : full.items())
        allNull[item.key()] = nullptr;
    EXPECT_EQ(HalvonSettings::fromJson(allNull), HalvonSettings{});
}

TEST(HalvonSettings, OneMistypedValueFailsTheWholeRecord)
{
    // The first text has a valid port but a script without "enabled", and the 8080 is not kept
    // either. Null is refused inside a script although it means the default at the top level. A
    // number doesn't pass for a switch, nor text for a number or a date.
    for (const char* text : {
             R"({"proxyPort": 8080, "userscripts": [{"id": "us-1", "url": "https://example.com/a.js"}]})",
             R"({"userscripts": [{"id": "us-1", "url": "https://example.com/a.js", "enabled": null}]})",
             R"({"httpsFiltering": "yes"})",
             R"({"httpsFiltering": 1})",
             R"({"proxyPort": 18123.5})",
             R"({"proxyPort": "18123"})",
             R"({"httpsExclusions": ["a.example", 1]})",
             R"({"trustedNetworks": "Home"})",
             R"({"pausedUntil": "2026-01-01T00:00:00Z"})",
             R"({"pausedSites": {"a.example": "soon"}})",
             R"({"pausedSites": [["a.example", 1]]})",
             R"({"userscripts": {}})",
             R"([])",
             R"("halvon")",
             R"({"proxyPort": 1)",
             "",
         })
        EXPECT_FALSE(HalvonSettings::decode(text)) << text;
}

TEST(HalvonSettings, UnknownKeysAreIgnoredAndDroppedOnWrite)
{
    const HalvonSettings s = decoded(R"({"safeSearch": true, "futureSwitch": {"x": 1}})");
    EXPECT_TRUE(s.safeSearch);
    const std::string written = s.encode().value();
    EXPECT_EQ(written.find("futureSwitch"), std::string::npos);
}

TEST(HalvonSettings, WritesEveryKeyInFieldOrderAndThePauseOnlyWhenSet)
{
    HalvonSettings s;
    const std::string plain = s.encode().value();
    EXPECT_EQ(plain.find("pausedUntil"), std::string::npos);
    const Json parsed = Json::parse(plain);
    // The record has 19 fields; the unset pausedUntil is left out, while the empty pausedSites is
    // still written.
    EXPECT_EQ(parsed.size(), 18u);

    s.userscripts = {{"us-1", "https://example.com/a.user.js", true}};
    s.pausedUntil = kReference + 100s;
    s.pausedSites = {{"news.example", kReference + 1500ms}};
    const std::string written = s.encode().value();
    EXPECT_EQ(written.rfind(R"({"httpsFiltering":true,"httpsExclusions":["apple.com",)", 0), 0u) << written;
    // Dates are seconds since kReference: 100 s becomes 100.0 and 1500 ms becomes 1.5. The closing
    // braces also show that pausedSites comes last.
    EXPECT_NE(written.find(R"("safeSearch":false,"pausedUntil":100.0,"pausedSites":{"news.example":1.5}})"),
              std::string::npos)
        << written;
    // Slashes are written escaped, which JSON readers take as plain slashes.
    EXPECT_NE(written.find(R"({"id":"us-1","url":"https:\/\/example.com\/a.user.js","enabled":true})"),
              std::string::npos)
        << written;
    EXPECT_EQ(written.find_first_of(" \n"), std::string::npos) << "compact";
}

TEST(HalvonSettings, RoundTripsThroughItsJsonForm)
{
    const HalvonSettings s = everythingSet();
    EXPECT_EQ(decoded(s.encode().value()), s);

    HalvonSettings unset = s;
    unset.pausedUntil.reset();
    EXPECT_EQ(decoded(unset.encode().value()), unset);
    EXPECT_FALSE(s == unset);
}

TEST(HalvonSettings, EqualityFollowsTheRecordsMeaning)
{
    HalvonSettings a = everythingSet();
    HalvonSettings b = a;
    std::swap(b.trustedNetworks[0], b.trustedNetworks[1]);
    EXPECT_FALSE(a == b) << "ordered lists compare in order";

    // Key order in pausedSites doesn't count, but a time of 21 instead of 20 does.
    const HalvonSettings c = decoded(R"({"pausedSites": {"a.example": 10, "b.example": 20}})");
    const HalvonSettings d = decoded(R"({"pausedSites": {"b.example": 20, "a.example": 10}})");
    EXPECT_EQ(c, d);
    EXPECT_FALSE(c == decoded(R"({"pausedSites": {"a.example": 10, "b.example": 21}})"));

    // Canonically equivalent names are one name.
    HalvonSettings composed;
    // One code point here, an e followed by a combining accent below: different bytes, same name.
    composed.trustedNetworks = {"Caf\u00e9"};
    HalvonSettings decomposed;
    decomposed.trustedNetworks = {"Cafe\u0301"};
    EXPECT_EQ(composed, decomposed);

    // A pause set now equals the same pause read back from the file.
    HalvonSettings paused;
    // Near 800000000 seconds a double moves in steps of about 0.12 microseconds, so a finer clock
    // reading can't be stored exactly. The two pauses must compare equal all the same.
    paused.pausedUntil = std::chrono::system_clock::now() + 1h;
    EXPECT_EQ(decoded(paused.encode().value()), paused);
}

TEST(HalvonSettings, FileReadsWritesAndKeepsDamagedFilesAside)
{
    test::TempDir dir;
    const auto file = dir / "halvon.json";
    const auto aside = dir / "halvon.json.unreadable";

    EXPECT_EQ(HalvonSettings::load(dir.path()), HalvonSettings{}) << "missing file";
    EXPECT_FALSE(std::filesystem::exists(aside));

    const HalvonSettings s = everythingSet();
    ASSERT_TRUE(s.save(dir.path()));
    EXPECT_EQ(HalvonSettings::load(dir.path()), s);

    // An empty file gives the defaults like a missing one, and no copy is set aside.
    test::TempDir::write(file, "");
    EXPECT_EQ(HalvonSettings::load(dir.path()), HalvonSettings{});
    EXPECT_FALSE(std::filesystem::exists(aside)) << "nothing to keep";

    // Valid JSON, but the script lacks its url and enabled, so load() gives the defaults instead
    // of port 9000 and keeps the same bytes in the aside file.
    const std::string damaged = R"({"proxyPort": 9000, "userscripts": [{"id": "us-1"}]})";
    test::TempDir::write(file, damaged);
    EXPECT_EQ(HalvonSettings::load(dir.path()), HalvonSettings{});
    EXPECT_EQ(test::TempDir::read(aside), damaged);
    EXPECT_EQ(test::TempDir::read(file), damaged) << "not rewritten when read";
}

TEST(HalvonSettings, FailedSavesLeaveTheOldFile)
{
    test::TempDir dir;
    ASSERT_TRUE(HalvonSettings{}.save(dir.path()));
    const std::string before = test::TempDir::read(dir / "halvon.json");

    HalvonSettings invalidText;
    // The bytes ff and fe never occur in UTF-8, so this name can't be written as JSON text.
    invalidText.trustedNetworks = {std::string("bad \xff\xfe")};
    EXPECT_FALSE(invalidText.save(dir.path()));
    EXPECT_EQ(test::TempDir::read(dir / "halvon.json"), before);

    // A plain file where the folder should be, so halvon.json can't be created under it.
    const auto notAFolder = dir / "plain-file";
    test::TempDir::write(notAFolder, "x");
    EXPECT_FALSE(HalvonSettings{}.save(notAFolder));
}

} // namespace
