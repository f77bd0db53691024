/*
 * Pins down how the settings are read from JSON, written back and compared. Decoding is run over a
 * table of partial, unusual and wrong documents, with decodeText() as the way in from text.
 * sample() supplies a value far from the defaults for the round trip and for the equality table,
 * where one change at a time is made to a copy. The last test covers the ids given to new custom
 * lists.
 */
#include "core/AppSettings.h"
#include "core/FilterCatalog.h"

#include <gtest/gtest.h>

#include <regex>

using namespace ovelix;

namespace {

// Text that is not JSON and JSON that decode() turns down both end as nullopt, so the callers
// cannot tell the two apart.
std::optional<AppSettings> decodeText(const std::string& text)
{
    const auto json = parseJson(text);
    if (!json)
        return std::nullopt;
    return AppSettings::decode(*json);
}

// Every switch here is the opposite of its default, and the level, hours and DNS choice differ
// too. A key lost in encoding would come back as its default and so break the round trip. The list
// id unknown to the catalog has to survive as well.
AppSettings sample()
{
    AppSettings s;
    s.protectionEnabled = false;
    s.level = ProtectionLevel::strict;
    s.autoRegionalLists = false;
    s.extraLanguageLists = {"liste-fr"};
    s.enabledLists = {"easylist", "oisd-nsfw", "unknown-list"};
    s.customLists = {{"custom-1", "Mine", "https://example.com/a/b.txt", false}};
    s.userRules = "||ads.example^\nexample.com##.banner";
    s.allowlist = {"b.example", "a.example"};
    s.blockThirdPartyCookies = true;
    s.stripTrackingParameters = false;
    s.sendGlobalPrivacyControl = false;
    s.hideReferrer = true;
    s.youtubeAdBlocking = false;
    s.youtubeHideShorts = true;
    s.autoUpdateHours = 6;
    s.dns = {"custom", "https://dns.example/dns-query"};
    return s;
}

} // namespace

TEST(AppSettings, Defaults)
{
    const AppSettings d = AppSettings::defaults();
    EXPECT_TRUE(d.protectionEnabled);
    EXPECT_EQ(d.level, ProtectionLevel::standard);
    EXPECT_EQ(d.enabledLists, FilterCatalog::defaultEnabledIDs());
    // The plain count stands beside the comparison with the catalog, so adding or removing a
    // default list there fails here until this number is changed too.
    EXPECT_EQ(d.enabledLists.size(), 11u);
    EXPECT_EQ(d.autoUpdateHours, 24);
    EXPECT_EQ(d.dns.providerID, "adguard");
    EXPECT_TRUE(d.stripTrackingParameters && d.sendGlobalPrivacyControl && d.youtubeAdBlocking && d.autoRegionalLists);
    EXPECT_FALSE(d.blockThirdPartyCookies || d.hideReferrer || d.youtubeHideShorts);
}

TEST(AppSettings, DecodeTable)
{
    // The same eleven ids as the defaults, shuffled. With no level in the document it is worked
    // out from the lists, and their order must not matter, so the result is standard.
    const std::string defaultsInOtherOrder = R"(["ubo-resource-abuse","phishing","urlhaus","ubo-badware","ubo-privacy",)"
                                             R"("easyprivacy","brenmoor","ubo-quick-fixes","ubo-unbreak","ubo-filters","easylist"])";
    // A missing or null key takes its default and an unknown key is ignored. A wrong type, an
    // unknown level name or an incomplete nested object rejects the whole document, not just that
    // key. Repeated ids in enabledLists collapse, so a, a, b gives 2, while the allowlist keeps
    // its repeats and gives 3.
    struct Case {
        std::string json;
        bool ok;
        std::function<void(const AppSettings&)> check;
    } cases[] = {
        {"{}", true, [](const AppSettings& s) { EXPECT_EQ(s, AppSettings::defaults()); }},
        {R"({"enabledLists":["easylist"]})", true,
         [](const AppSettings& s) {
             // With no level given, a single list does not match the default set, so the level
             // becomes custom; everything else stays at its default.
             AppSettings expected;
             expected.level = ProtectionLevel::custom;
             expected.enabledLists = {"easylist"};
             EXPECT_EQ(s, expected);
         }},
        {R"({"enabledLists":)" + defaultsInOtherOrder + "}", true,
         [](const AppSettings& s) { EXPECT_EQ(s.level, ProtectionLevel::standard); }},
        {R"({"level":"strict"})", true,
         [](const AppSettings& s) {
             // A level that is written down is taken as it stands. The missing lists are the
             // default ones and do not turn it back into standard.
             EXPECT_EQ(s.level, ProtectionLevel::strict);
             EXPECT_EQ(s.enabledLists, FilterCatalog::defaultEnabledIDs());
         }},
        {R"({"level":null,"enabledLists":[]})", true, [](const AppSettings& s) { EXPECT_EQ(s.level, ProtectionLevel::custom); }},
        {R"({"autoUpdateHours":null})", true, [](const AppSettings& s) { EXPECT_EQ(s.autoUpdateHours, 24); }},
        {R"({"enabledLists":["a","a","b"]})", true, [](const AppSettings& s) { EXPECT_EQ(s.enabledLists.size(), 2u); }},
        {R"({"future":{"x":[1]},"protectionEnabled":false})", true,
         [](const AppSettings& s) { EXPECT_FALSE(s.protectionEnabled); }},
        {R"({"allowlist":["b.example","a.example","b.example"]})", true,
         [](const AppSettings& s) { EXPECT_EQ(s.allowlist.size(), 3u); }},
        {R"({"level":"extreme"})", false, nullptr},
        {R"({"level":"Standard"})", false, nullptr},
        {R"({"dns":{"providerID":"quad9"}})", false, nullptr},
        {R"({"dns":{"providerID":"quad9","customURL":null}})", false, nullptr},
        {R"({"customLists":[{"id":"custom-1","name":"n","url":"https://x.example/l.txt"}]})", false, nullptr},
        {R"({"customLists":[{"id":"custom-1","name":"n","url":"","enabled":true}]})", false, nullptr},
        {R"({"customLists":[{"id":"custom-1","name":"n","url":"not an address","enabled":true}]})", false, nullptr},
        {R"({"protectionEnabled":"yes"})", false, nullptr},
        {R"({"autoUpdateHours":1.5})", false, nullptr},
        {R"({"enabledLists":"easylist"})", false, nullptr},
        {R"({"allowlist":[null]})", false, nullptr},
        {R"({"userRules":["x"]})", false, nullptr},
        {"[]", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto s = decodeText(c.json);
        // A mismatch ends the whole test, so later cases do not run; the trace above names the
        // document at fault.
        ASSERT_EQ(s.has_value(), c.ok);
        if (s && c.check)
            c.check(*s);
    }
}

TEST(AppSettings, EncodeWritesEveryKeyAndReadsBack)
{
    const AppSettings s = sample();
    const Json json = s.encode();
    // One key for each of the 16 fields that sample() sets. A new setting has to raise this number
    // along with encode().
    EXPECT_EQ(json.size(), 16u);
    EXPECT_EQ(json["level"], "strict");
    EXPECT_EQ(json["dns"], (Json{{"customURL", "https://dns.example/dns-query"}, {"providerID", "custom"}}));
    // The four are id, name, url and enabled; the table above shows that decoding refuses an entry
    // without enabled.
    EXPECT_EQ(json["customLists"][0].size(), 4u);
    EXPECT_EQ(AppSettings::decode(json), s);
    EXPECT_EQ(AppSettings::decode(AppSettings::defaults().encode()), AppSettings::defaults());
}

TEST(AppSettings, Equality)
{
    const AppSettings base = sample();
    struct Case {
        const char* what;
        std::function<void(AppSettings&)> change;
        bool equal;
    } cases[] = {
        {"nothing", [](AppSettings&) {}, true},
        {"set built in another order", [](AppSettings& s) { s.enabledLists = {"unknown-list", "oisd-nsfw", "easylist"}; }, true},
        {"allowlist reordered", [](AppSettings& s) { std::swap(s.allowlist[0], s.allowlist[1]); }, false},
        {"rules changed", [](AppSettings& s) { s.userRules += "\u00e9"; }, false},
        {"custom list address", [](AppSettings& s) { s.customLists[0].url += "x"; }, false},
        {"extra custom list", [](AppSettings& s) { s.customLists.push_back(s.customLists[0]); }, false},
        {"dns address", [](AppSettings& s) { s.dns.customURL.clear(); }, false},
        {"hours", [](AppSettings& s) { s.autoUpdateHours = 7; }, false},
        {"shorts", [](AppSettings& s) { s.youtubeHideShorts = false; }, false},
        {"level", [](AppSettings& s) { s.level = ProtectionLevel::lockdown; }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so the changes do not add up.
        AppSettings changed = base;
        c.change(changed);
        EXPECT_EQ(changed == base, c.equal) << c.what;
    }
    // Texts compare by canonical equivalence.
    AppSettings composed = base, decomposed = base;
    // The first spelling has é as one code point, the second as e followed by a combining accent.
    // The strings differ in length and bytes, yet the settings must be equal, so a plain string
    // comparison of the rules or the allowlist would fail here.
    composed.userRules = "caf\u00e9.example##.ad";
    decomposed.userRules = "cafe\u0301.example##.ad";
    composed.allowlist = {"caf\u00e9.example"};
    decomposed.allowlist = {"cafe\u0301.example"};
    EXPECT_EQ(composed, decomposed);
}

TEST(CustomFilterList, MakeGivesAFreshLowerCaseId)
{
    // Both calls get the same arguments, so a difference between the ids can only come from make()
    // itself.
    const auto a = CustomFilterList::make("Mine", "https://example.com/list.txt", true);
    const auto b = CustomFilterList::make("Mine", "https://example.com/list.txt", true);
    // The prefix "custom-" has 7 characters and the UUID after it 36, which makes 43.
    EXPECT_EQ(a.id.size(), 43u);
    // The fixed 4 and the [89ab] mark a version 4 UUID. Only lower-case hex digits match.
    EXPECT_TRUE(std::regex_match(a.id, std::regex("custom-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << a.id;
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.name, "Mine");
    EXPECT_TRUE(a.enabled);
}
