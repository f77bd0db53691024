/*
 * Pins down the document that EngineConfig::make writes for the engine: its member order, its
 * exact bytes, and how settings, trust, the network name and the time decide single values. Each
 * test fills a Fixture, whose inputs() bundles the fields with one fixed time. Checks on values go
 * through parsed(), while those on layout and failure use the bytes themselves. Where a rule has
 * several inputs, a table or nested loop runs the cases with a new Fixture each time, so nothing
 * carries over.
 */
#include "app/shell/EngineConfig.h"

#include "core/FilterCatalog.h"
#include "core/TrackingParameters.h"

#include <gtest/gtest.h>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

const TimePoint kNow = TimePoint(std::chrono::seconds(1767225600)); // 2026-01-01T00:00:00Z

struct Fixture {
    AppSettings settings;
    HalvonSettings halvon;
    bool trusted = false;
    std::optional<std::string> network;

    Fixture()
    {
        settings.enabledLists = {"easylist"};
        halvon.httpsExclusions = {"bank.example"};
    }
    EngineConfig::Inputs inputs() const { return {settings, halvon, trusted, network, kNow}; }
    Json parsed() const
    {
        const std::string bytes = EngineConfig::make(inputs());
        auto json = parseJson(bytes);
        // EXPECT, because gtest's ASSERT macros work only in functions that return void. A
        // document that does not parse is reported with its bytes, and the empty Json returned
        // keeps the test running.
        EXPECT_TRUE(json) << bytes;
        return json.value_or(Json());
    }
};

TEST(EngineConfig, MembersInTheEnginesOrderCompactWithEscapedSlashes)
{
    Fixture f;
    f.settings.userRules = "||ads.example^\n@@||good.example^";
    f.settings.allowlist = {"shop.example"};
    f.halvon.userscripts = {{"us-1", "https://example.com/a.user.js", false}};
    f.halvon.excludedApps = {"/usr/bin/curl"};
    const std::string bytes = EngineConfig::make(f.inputs());

    std::string params;
    // Joined from the catalogue instead of typed out: the first name is written in quotes, later
    // ones with a comma before the quotes.
    for (const std::string& name : TrackingParameters::all())
        params += (params.empty() ? "\"" : ",\"") + name + "\"";
    // These are raw strings, so \n and \/ in them are the two-character JSON escapes that make
    // must write, not a line break or a bare slash. The list's url goes through escapeJsonSlashes
    // for the same reason.
    const std::string expected =
        R"({"enabled":true,"httpsFiltering":false,"httpsExclusions":["bank.example"],)"
        R"("lists":[{"id":"easylist","url":")"
        + escapeJsonSlashes(FilterCatalog::entry("easylist")->url)
        + R"(","category":"ads"}],"userRules":"||ads.example^\n@@||good.example^","allowlist":["shop.example"],)"
          R"("stealth":{"stripTrackingParameters":true,"sendGlobalPrivacyControl":true,"hideReferrer":false,)"
          R"("blockThirdPartyCookies":false,"removeClientData":true,"blockWebRTC":false,"blockGeolocation":false,)"
          R"("blockNotifications":false,"firstPartyCookieMinutes":0},"trackingParameters":[)"
        + params
        + R"(],"autoUpdateHours":24,"blockUndecrypted":true,"excludedApps":["\/usr\/bin\/curl"],)"
          R"("userscripts":[{"id":"us-1","url":"https:\/\/example.com\/a.user.js","enabled":false}],"safeSearch":false})";
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(TrackingParameters::all().size(), 62u);
}

TEST(EngineConfig, PauseAndProtectionDecideEnabled)
{
    struct Case {
        bool protection;
        // A pause counts only while its end is later than now: an end 60 s ahead switches the
        // engine off, an end equal to now does not. No pause turns on what protection has off.
        std::optional<TimePoint> pausedUntil;
        bool enabled;
    } cases[] = {
        {true, std::nullopt, true},
        {true, kNow + 60s, false},
        {true, kNow, true}, // ends now: no longer active
        {true, kNow - 1s, true},
        {false, std::nullopt, false},
        {false, kNow + 60s, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.settings.protectionEnabled = c.protection;
        f.halvon.pausedUntil = c.pausedUntil;
        EXPECT_EQ(f.parsed()["enabled"], c.enabled) << c.protection;
    }
}

TEST(EngineConfig, HttpsFilteringNeedsTrust)
{
    for (bool filtering : {false, true})
        for (bool trusted : {false, true}) {
            Fixture f;
            f.halvon.httpsFiltering = filtering;
            f.trusted = trusted;
            // Of the four combinations only true with true gives true; the setting without trust
            // leaves filtering off.
            EXPECT_EQ(f.parsed()["httpsFiltering"], filtering && trusted);
        }
}

TEST(EngineConfig, ListsInCatalogueOrderThenEnabledCustomLists)
{
    Fixture f;
    // Set order differs from catalogue order; an unknown id is not sent.
    f.settings.enabledLists = {"easylist-germany", "easylist", "no-such-list"};
    // custom-b is switched off and no-such-list is unknown, so 2 catalogue lists and 2 custom ones
    // make up the 4 expected below.
    f.settings.customLists = {{"custom-a", "A", "https://lists.example/a.txt", true},
                              {"custom-b", "B", "https://lists.example/b.txt", false},
                              {"custom-c", "C", "https://lists.example/C.TXT?x=1", true}};
    const Json lists = f.parsed()["lists"];
    // Stops the test on a wrong count, because the indexes below must exist.
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_EQ(lists[0]["id"], "easylist");
    EXPECT_EQ(lists[1]["id"], "easylist-germany");
    EXPECT_EQ(lists[1]["category"], "ads"); // regional lists are ads to the engine
    EXPECT_EQ(lists[2], Json({{"id", "custom-a"}, {"url", "https://lists.example/a.txt"}, {"category", "custom"}}));
    EXPECT_EQ(lists[3]["url"], "https://lists.example/C.TXT?x=1"); // the text as stored
}

TEST(EngineConfig, ActiveSitePausesJoinTheAllowlistOnceEarliestFirst)
{
    Fixture f;
    // These entries keep the order they are stored in, b before a; the paused sites are added
    // after them.
    f.settings.allowlist = {"b.example", "a.example"};
    f.halvon.pausedSites = {{"late.example", kNow + 3600s},
                            {"a.example", kNow + 3600s}, // already allowed
                            {"early.example", kNow + 60s},
                            {"ended.example", kNow},
                            {"tie.example", kNow + 3600s}};
    EXPECT_EQ(f.parsed()["allowlist"],
              Json({"b.example", "a.example", "early.example", "late.example", "tie.example"}));
    // Sorted by end time, then by name: a.example, late.example and tie.example all end 3600 s
    // from now and come out alphabetically, although late.example was stored first. a.example is
    // still listed here, since duplicates are dropped only when the pauses join the allowlist.
    EXPECT_EQ(EngineConfig::activePausedSites(f.halvon, kNow),
              (std::vector<std::string>{"early.example", "a.example", "late.example", "tie.example"}));
}

TEST(EngineConfig, DnsMember)
{
    struct Case {
        const char* name;
        std::string provider;
        // Spaces and tabs around a custom address are trimmed but a line break is not, so a
        // trailing \n rejects it. The scheme must be lower-case https with a host after it; the
        // rest is sent unchanged, capitals and %41 included.
        std::string customURL;
        // When set, a network named in the trusted list gets no "dns" member. With no network name
        // known, the resolver is still sent.
        bool onlyUntrusted;
        std::vector<std::string> trusted;
        std::optional<std::string> network;
        std::optional<std::string> url; // none: no "dns" member
        // True where "bootstrap" must have content: the built-in services do, custom addresses do
        // not.
        bool bootstrap;
    } cases[] = {
        {"system resolver", "system", "", false, {}, std::nullopt, std::nullopt, false},
        {"built-in service", "quad9", "", false, {}, std::nullopt, "https://dns.quad9.net/dns-query", true},
        {"unknown id takes the first row", "nope", "", false, {}, std::nullopt, "https://dns.adguard-dns.com/dns-query",
         true},
        {"custom, trimmed", "custom", " \thttps://dns.example/q \t", false, {}, std::nullopt, "https://dns.example/q",
         false},
        {"custom sent as written", "custom", "https://DNS.Example:8443/q?a=%41", false, {}, std::nullopt,
         "https://DNS.Example:8443/q?a=%41", false},
        {"custom plain http", "custom", "http://dns.example/q", false, {}, std::nullopt, std::nullopt, false},
        {"custom scheme in capitals", "custom", "HTTPS://dns.example/q", false, {}, std::nullopt, std::nullopt, false},
        {"custom without host", "custom", "https:///q", false, {}, std::nullopt, std::nullopt, false},
        {"custom empty", "custom", "", false, {}, std::nullopt, std::nullopt, false},
        {"custom with a line break", "custom", "https://dns.example/q\n", false, {}, std::nullopt, std::nullopt,
         false},
        {"trusted network", "quad9", "", true, {"Home"}, "Home", std::nullopt, false},
        {"trusted names are case-sensitive", "quad9", "", true, {"Home"}, "home", "https://dns.quad9.net/dns-query",
         true},
        {"no network name", "quad9", "", true, {"Home"}, std::nullopt, "https://dns.quad9.net/dns-query", true},
        {"switch off ignores the network", "quad9", "", false, {"Home"}, "Home", "https://dns.quad9.net/dns-query",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.halvon.dnsProviderID = c.provider;
        f.halvon.dnsCustomURL = c.customURL;
        f.halvon.dnsOnlyUntrusted = c.onlyUntrusted;
        f.halvon.trustedNetworks = c.trusted;
        f.network = c.network;
        const Json doc = f.parsed();
        if (!c.url) {
            EXPECT_FALSE(doc.contains("dns"));
            continue;
        }
        // ASSERT, because doc is const and its operator[] must not be given a missing key.
        ASSERT_TRUE(doc.contains("dns"));
        EXPECT_EQ(doc["dns"]["url"], *c.url);
        EXPECT_EQ(doc["dns"]["bootstrap"].empty(), !c.bootstrap);
        // "dns" sits between "autoUpdateHours" and "blockUndecrypted".
        auto ordered = parseOrderedJson(EngineConfig::make(f.inputs()));
        ASSERT_TRUE(ordered);
        std::vector<std::string> keys;
        for (auto it = ordered->begin(); it != ordered->end(); ++it)
            keys.push_back(it.key());
        // Counting from 0, "enabled" is key 0 and "autoUpdateHours" is key 8, which leaves 9 for
        // "dns". The ordered parse is needed because this check is about position, not presence.
        EXPECT_EQ(keys[9], "dns");
    }
}

TEST(EngineConfig, TextThatCannotBeEncodedGivesEmptyBytes)
{
    Fixture f;
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so no JSON text can carry these rules. make
    // must show that in its result and not throw.
    f.settings.userRules = "\xff\xfe";
    EXPECT_EQ(EngineConfig::make(f.inputs()), "");
}

} // namespace
