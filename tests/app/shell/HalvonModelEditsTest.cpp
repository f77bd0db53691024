/*
 * Exercises the functions that change settings values directly, with no model, engine or disk
 * behind them. Some edit the settings passed in and answer with a message, or std::nullopt on
 * success; others return a changed copy or a bool. Time and zone are passed in as arguments, so
 * the pause and morning results are exact and do not depend on the machine's clock. Several tests
 * build on the state left by their earlier lines, so the order of calls inside them matters.
 */
#include "app/shell/HalvonModelEdits.h"

#include "core/FilterCatalog.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace ovelix;
using namespace std::chrono_literals;
namespace Edits = ovelix::HalvonModelEdits;

namespace {

const TimePoint kNow = TimePoint(std::chrono::seconds(1767225600)); // 2026-01-01T00:00:00Z

// value() throws when the text does not parse, so a mistyped time in a table fails the test
// instead of being compared as some other instant.
TimePoint utc(const char* iso)
{
    return parseIsoDate(iso).value();
}

TEST(HalvonModelEdits, HttpsExclusions)
{
    HalvonSettings h;
    h.httpsExclusions = {"bank.example"};
    EXPECT_EQ(Edits::addHTTPSExclusion(h, "not a host"), "Enter a domain such as chase.com.");
    EXPECT_EQ(Edits::addHTTPSExclusion(h, ""), "Enter a domain such as chase.com.");
    EXPECT_EQ(Edits::addHTTPSExclusion(h, "https://WWW.Bank.Example/login"), "bank.example is already excluded.");
    EXPECT_EQ(Edits::addHTTPSExclusion(h, "  Pay.Example  "), std::nullopt);
    // The rejected and duplicate inputs above must have left the list alone, and the accepted one
    // is stored trimmed and in lower case, at the end.
    EXPECT_EQ(h.httpsExclusions, (std::vector<std::string>{"bank.example", "pay.example"}));
}

TEST(HalvonModelEdits, AllowlistEntries)
{
    AppSettings s;
    s.allowlist = {"shop.example"};
    EXPECT_EQ(Edits::addAllowlistEntry(s, "nodot"), "Enter a website such as example.com.");
    // A port is dropped along with the scheme and path, so "SHOP.example:8080/x" meets the stored
    // "shop.example".
    EXPECT_EQ(Edits::addAllowlistEntry(s, "http://SHOP.example:8080/x"), "shop.example is already on the list.");
    EXPECT_EQ(Edits::addAllowlistEntry(s, "news.example"), std::nullopt);
    EXPECT_EQ(s.allowlist, (std::vector<std::string>{"shop.example", "news.example"}));
}

TEST(HalvonModelEdits, Userscripts)
{
    const std::string bad = "Enter the https:// address of a .user.js file.";
    HalvonSettings h;
    // Covers plain http, an upper-case scheme, an empty host, a missing scheme, empty text and a
    // space inside the host. None of them may leave an entry behind.
    for (const char* text : {"http://example.com/a.user.js", "HTTPS://example.com/a.user.js", "https:///a.user.js",
                             "example.com/a.user.js", "", "https://exa mple.com/a.js"})
        EXPECT_EQ(Edits::installUserscript(h, text), bad) << text;
    EXPECT_TRUE(h.userscripts.empty());

    EXPECT_EQ(Edits::installUserscript(h, " \thttps://example.com/a.js\t "), std::nullopt);
    ASSERT_EQ(h.userscripts.size(), 1u);
    EXPECT_EQ(h.userscripts[0].url, "https://example.com/a.js");
    EXPECT_TRUE(h.userscripts[0].enabled);
    // The id is "us-" plus 36 more characters, 39 in all, which is the length of a UUID in text
    // form; its hex digits must be lower case.
    EXPECT_EQ(h.userscripts[0].id.size(), 39u);
    EXPECT_EQ(h.userscripts[0].id.rfind("us-", 0), 0u);
    EXPECT_EQ(h.userscripts[0].id.find_first_of("ABCDEF"), std::string::npos);
    // The trailing space is trimmed before the comparison, so this is the same address as the
    // stored one.
    EXPECT_EQ(Edits::installUserscript(h, "https://example.com/a.js "), "That script is already installed.");
    EXPECT_EQ(h.userscripts.size(), 1u);
}

// A custom level is replaced by the preset whose lists it matches, and by standard when it matches
// none, as with the single list "easylist". Settings already on a preset come back unchanged.
TEST(HalvonModelEdits, Normalisation)
{
    const std::vector<std::string> languages{"en-US"};
    auto custom = [](std::set<std::string> lists) {
        AppSettings s;
        s.level = ProtectionLevel::custom;
        s.enabledLists = std::move(lists);
        return s;
    };
    struct Case {
        const char* name;
        AppSettings input;
        ProtectionLevel level;
    } cases[] = {
        {"preset kept", AppSettings(), ProtectionLevel::standard},
        {"enhanced lists", custom(listsForLevel(ProtectionLevel::enhanced)), ProtectionLevel::enhanced},
        {"strict lists are also lockdown's", custom(listsForLevel(ProtectionLevel::strict)), ProtectionLevel::lockdown},
        {"hand-picked", custom({"easylist"}), ProtectionLevel::standard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AppSettings out = Edits::normalizedSettings(c.input, languages);
        EXPECT_EQ(out.level, c.level);
        AppSettings expected = c.input;
        // Moving from custom to a preset applies the whole preset, not just its name, so the
        // expected value goes through applyLevel too. A preset input must skip this step, since it
        // has to come back as it was.
        if (c.input.level == ProtectionLevel::custom)
            expected.applyLevel(c.level, languages);
        EXPECT_EQ(out, expected);
    }
    // The strict lists alone cannot tell strict from lockdown. The answer is lockdown, and its
    // cookie and referrer switches must come along with the level.
    const AppSettings lockdown = Edits::normalizedSettings(custom(listsForLevel(ProtectionLevel::strict)), languages);
    EXPECT_TRUE(lockdown.blockThirdPartyCookies);
    EXPECT_TRUE(lockdown.hideReferrer);
}

TEST(HalvonModelEdits, LanguageLists)
{
    const std::vector<std::string> german{"de-DE"};
    AppSettings s;
    s.applyLevel(ProtectionLevel::standard, german);
    EXPECT_TRUE(Edits::isAutomaticRegionalList(s, "easylist-germany", german));
    EXPECT_FALSE(Edits::isAutomaticRegionalList(s, "liste-fr", german));

    // The edit works on a copy: s keeps its automatic lists and serves as the starting point again
    // for the German case below.
    const AppSettings withFrench = Edits::withExtraLanguageList(s, "liste-fr", true, german);
    EXPECT_TRUE(withFrench.enabledLists.count("liste-fr"));
    EXPECT_TRUE(withFrench.extraLanguageLists.count("liste-fr"));
    const AppSettings withGerman = Edits::withExtraLanguageList(s, "easylist-germany", true, german);
    EXPECT_FALSE(Edits::isAutomaticRegionalList(withGerman, "easylist-germany", german)); // picked by hand now
    const AppSettings without = Edits::withExtraLanguageList(withFrench, "liste-fr", false, german);
    EXPECT_FALSE(without.enabledLists.count("liste-fr"));

    // With the automatic choice off, the list no longer counts as automatic, even though it is
    // still among the enabled lists that applyLevel set.
    s.autoRegionalLists = false;
    EXPECT_FALSE(Edits::isAutomaticRegionalList(s, "easylist-germany", german));
}

TEST(HalvonModelEdits, TrustedNetworksAndApps)
{
    HalvonSettings h;
    EXPECT_FALSE(Edits::trustNetwork(h, std::nullopt));
    EXPECT_TRUE(Edits::trustNetwork(h, "Home"));
    // Network names are compared with their case, so "home" is a second network, while repeating
    // "Home" is refused.
    EXPECT_TRUE(Edits::trustNetwork(h, "home"));
    EXPECT_FALSE(Edits::trustNetwork(h, "Home"));
    // Added past trustNetwork to get a duplicate: removing "Home" from Home, home, Home must take
    // out both copies and leave "home".
    h.trustedNetworks.push_back("Home");
    Edits::removeTrustedNetwork(h, "Home");
    EXPECT_EQ(h.trustedNetworks, std::vector<std::string>{"home"});

    h.excludedApps = {"/a", "/b", "/a"};
    EXPECT_TRUE(Edits::removeExcludedApp(h, "/a"));
    EXPECT_FALSE(Edits::removeExcludedApp(h, "/a"));
    EXPECT_EQ(h.excludedApps, std::vector<std::string>{"/b"});
}

TEST(HalvonModelEdits, PauseArithmetic)
{
    HalvonSettings h;
    Edits::pause(h, 900, kNow);
    Edits::pause(h, 900, kNow + 10s); // extends from the running pause's end
    EXPECT_EQ(h.pausedUntil, kNow + 1800s);
    // The running pause ended at 1800 s, so at 3600 s a new one counts from now and ends at 3660
    // s.
    Edits::pause(h, 60, kNow + 3600s); // the old one ended: from now
    EXPECT_EQ(h.pausedUntil, kNow + 3660s);
    // Fractions of a second survive: 5000 s plus 0.5 s is 5000500 ms.
    Edits::pause(h, 0.5, kNow + 5000s);
    EXPECT_EQ(h.pausedUntil, kNow + 5000500ms);

    Edits::pauseSite(h, "News.example", 3600, kNow);
    Edits::pauseSite(h, "News.example", 60, kNow); // replaces, does not extend
    Edits::pauseSite(h, "shop.example", 120, kNow);
    EXPECT_EQ(h.pausedSites.at("News.example"), kNow + 60s);
    Edits::resumeSite(h, "shop.example");
    EXPECT_FALSE(h.pausedSites.count("shop.example"));

    h.pausedUntil = kNow + 60s;
    h.pausedSites = {{"a.example", kNow + 60s}, {"b.example", kNow + 61s}};
    Edits::expirePauses(h, kNow + 59s);
    EXPECT_TRUE(h.pausedUntil);
    EXPECT_EQ(h.pausedSites.size(), 2u);
    Edits::expirePauses(h, kNow + 60s); // an end equal to now has passed
    EXPECT_FALSE(h.pausedUntil);
    EXPECT_EQ(h.pausedSites.size(), 1u);
    EXPECT_TRUE(h.pausedSites.count("b.example"));
}

// The result is the first 06:00 local time after now. For Tokyo, 20:30 UTC is 05:30 on the next
// local day, so the morning is half an hour away, at 21:00 UTC.
TEST(HalvonModelEdits, NextMorningInFixedZones)
{
    struct Case {
        const char* zone;
        const char* now;
        const char* morning;
    } cases[] = {
        {"UTC", "2026-06-10T05:30:00Z", "2026-06-10T06:00:00Z"},
        {"UTC", "2026-06-10T06:30:00Z", "2026-06-11T06:00:00Z"},
        {"UTC", "2026-06-10T06:00:00Z", "2026-06-11T06:00:00Z"}, // strictly after now
        {"UTC", "2026-12-31T23:00:00Z", "2027-01-01T06:00:00Z"},
        {"Asia/Tokyo", "2026-06-10T20:30:00Z", "2026-06-10T21:00:00Z"}, // 05:30 local
        {"Asia/Tokyo", "2026-06-10T21:30:00Z", "2026-06-11T21:00:00Z"}, // 06:30 local
        {"Europe/Berlin", "2026-01-15T04:30:00Z", "2026-01-15T05:00:00Z"},
        // Clocks go forward at 02:00 on 2026-03-29: from 00:30 CET the
        // morning is 06:00 CEST, five and a half hours later.
        {"Europe/Berlin", "2026-03-28T23:30:00Z", "2026-03-29T04:00:00Z"},
        {"Europe/Berlin", "2026-03-28T05:30:00Z", "2026-03-29T04:00:00Z"}, // 06:30 CET the day before
        // Clocks go back at 02:00 on 2026-11-01 in New York: 06:00 EST.
        {"America/New_York", "2026-11-01T05:30:00Z", "2026-11-01T11:00:00Z"},
        {"America/New_York", "2026-10-31T10:30:00Z", "2026-11-01T11:00:00Z"}, // 06:30 EDT the day before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.now);
        const QTimeZone zone(QByteArray(c.zone));
        // An unknown zone would take the eight-hour fallback tested below, so the test stops here
        // rather than report a misleading time.
        ASSERT_TRUE(zone.isValid());
        EXPECT_EQ(formatIsoDate(Edits::nextMorning(utc(c.now), zone)), c.morning);
    }
    // Without a usable zone: eight hours.
    EXPECT_EQ(Edits::nextMorning(kNow, QTimeZone()), kNow + 8h);
}

} // namespace
