/*
 * Checks the filter list catalogue, the rule texts it supplies, the raw names of categories and
 * blocker slots, and the JSON form of a list. Much of it is pinned by count, position and id, so a
 * change to the catalogue needs matching edits here. The tests share no state, and the two helpers
 * only reshape results into vectors that can be counted or compared.
 */
#include "core/BlockerSlot.h"
#include "core/FilterCatalog.h"
#include "core/HostChecks.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ovelix;

namespace {

// getline adds no entry for a final newline: "a\nb" and "a\nb\n" both give two lines. Callers
// therefore check the last character of a text separately.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> ids(const std::vector<FilterList>& lists)
{
    std::vector<std::string> out;
    for (const auto& l : lists)
        out.push_back(l.id);
    return out;
}

} // namespace

TEST(FilterCatalog, TableShape)
{
    const auto& all = FilterCatalog::all();
    ASSERT_EQ(all.size(), 34u);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const FilterList& list = all[i];
        SCOPED_TRACE(list.id);
        // insert() reports false in second when the id is already in the set.
        EXPECT_TRUE(seen.insert(list.id).second) << "repeated id";
        EXPECT_EQ(list.url.rfind("https://", 0), 0u);
        // Position decides here: indexes 0 to 19 carry a homepage and later ones do not. An entry
        // inserted on the wrong side of that boundary, or one that shifts it, fails.
        EXPECT_EQ(list.homepage.has_value(), i <= 19);
        if (list.homepage) {
            EXPECT_EQ(list.homepage->rfind("https://", 0), 0u);
        }
        EXPECT_NE(list.category, FilterCategory::custom);
        // Works in both directions: one of these four ids without the flag fails, and so does any
        // other id with it.
        EXPECT_EQ(list.blocksNavigation, list.id == "ubo-badware" || list.id == "urlhaus" || list.id == "phishing"
                                             || list.id == "oisd-nsfw");
        // Round trip through the JSON form.
        EXPECT_EQ(FilterList::fromJson(list.toJson()), list);
    }
    EXPECT_EQ(all[2].name, "uBlock filters \u2013 Unbreak");
    EXPECT_EQ(all[33].id, "japanese");
}

TEST(FilterCatalog, Queries)
{
    EXPECT_EQ(FilterCatalog::defaultEnabledIDs(),
              (FilterCatalog::IdSet{"easylist", "ubo-filters", "ubo-unbreak", "ubo-quick-fixes", "brenmoor", "easyprivacy",
                                    "ubo-privacy", "ubo-badware", "urlhaus", "phishing", "ubo-resource-abuse"}));
    EXPECT_EQ(FilterCatalog::adultListIDs(), FilterCatalog::IdSet{"oisd-nsfw"});
    const auto regional = FilterCatalog::lists(FilterCategory::regional);
    ASSERT_EQ(regional.size(), 14u);
    EXPECT_EQ(regional.front().id, "easylist-germany");
    EXPECT_EQ(regional.back().id, "japanese");
    EXPECT_TRUE(FilterCatalog::lists(FilterCategory::custom).empty());
    EXPECT_EQ(ids(FilterCatalog::lists(FilterCategory::security)),
              (std::vector<std::string>{"ubo-badware", "urlhaus", "phishing", "ubo-resource-abuse"}));
    // Every regional entry has a language code and a name.
    for (const auto& list : regional) {
        // The table is keyed by language code, so the list id has to be searched for among the
        // values. Several codes may lead to one list, which is how 22 codes serve 14 regional
        // lists.
        bool coded = false;
        for (const auto& [code, id] : FilterCatalog::regionalListByLanguage())
            coded = coded || id == list.id;
        EXPECT_TRUE(coded) << list.id;
        EXPECT_TRUE(FilterCatalog::languageNames().count(list.id)) << list.id;
    }
    EXPECT_EQ(FilterCatalog::regionalListByLanguage().size(), 22u);
    EXPECT_EQ(FilterCatalog::entry("oisd-nsfw")->category, FilterCategory::parental);
    // An unknown id gives a null pointer, not a fallback entry, so a caller has to test the result
    // before using it.
    EXPECT_EQ(FilterCatalog::entry("nope"), nullptr);
}

TEST(FilterCatalog, RegionalListIDs)
{
    using S = FilterCatalog::IdSet;
    // The first non-empty piece between '-' or '_' is the language, compared without regard to
    // case: "pt_BR" gives pt, "HI" gives hi, and "__fr--CA" skips the empty pieces and gives fr.
    // The whole piece must match, so "deu" does not count as de. Languages without a regional
    // list, such as en, add nothing.
    struct Case {
        std::vector<std::string> languages;
        S expected;
    } cases[] = {
        {{"en-US", "de-CH", "pt_BR"}, {"easylist-germany", "easylist-portuguese"}},
        {{"zh-Hant-TW"}, {"easylist-china"}},
        {{"HI", "ta-IN"}, {"indianlist"}},
        {{"-de"}, {"easylist-germany"}},
        {{"__fr--CA"}, {"liste-fr"}},
        {{}, {}},
        {{"en", "xx-YY", "", "-", "deu"}, {}},
        {{"de-DE", "fr-CA"}, {"easylist-germany", "liste-fr"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FilterCatalog::regionalListIDs(c.languages), c.expected);
}

TEST(FilterCatalog, BuiltInRuleTexts)
{
    const std::string& built = FilterCatalog::builtInRules();
    // The text ends without a newline, so code that appends further rules has to supply the
    // separator itself.
    EXPECT_NE(built.back(), '\n');
    const auto rules = lines(built);
    ASSERT_EQ(rules.size(), 20u);
    int plain = 0, thirdParty = 0, withPath = 0;
    for (const auto& rule : rules) {
        ASSERT_EQ(rule.rfind("||", 0), 0u) << rule;
        const auto caret = rule.find('^');
        ASSERT_NE(caret, std::string::npos) << rule;
        // For "||a.com^$third-party" the caret is at 7, so the host is the 5 characters from index
        // 2, "a.com", and the tail is "^$third-party".
        const std::string host = rule.substr(2, caret - 2);
        const std::string tail = rule.substr(caret);
        if (host.find('/') != std::string::npos) {
            ++withPath;
            EXPECT_EQ(tail, "^$third-party");
        } else if (tail == "^") {
            ++plain;
        } else {
            EXPECT_EQ(tail, "^$third-party");
            ++thirdParty;
        }
        // A slash is itself an invalid host character, so any path is cut off first. Without a
        // slash find() gives npos and substr keeps the whole host.
        EXPECT_FALSE(hostHasInvalidCharacter(host.substr(0, host.find('/')))) << rule;
    }
    // The three counts add up to the 20 rules asserted above.
    EXPECT_EQ(plain, 13);
    EXPECT_EQ(thirdParty, 6);
    EXPECT_EQ(withPath, 1);

    const std::string& video = FilterCatalog::youtubeAdRules();
    EXPECT_NE(video.back(), '\n');
    const auto videoRules = lines(video);
    ASSERT_EQ(videoRules.size(), 29u);
    // The first four rules block by address and must contain a path; the 25 after them are element
    // hiding rules, split at "##" below.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(videoRules[i].rfind("||", 0), 0u);
        EXPECT_NE(videoRules[i].find('/'), std::string::npos);
    }
    std::set<std::string> domains;
    int has = 0;
    for (std::size_t i = 4; i < videoRules.size(); ++i) {
        const auto at = videoRules[i].find("##");
        ASSERT_NE(at, std::string::npos) << videoRules[i];
        domains.insert(videoRules[i].substr(0, at));
        // The comparison yields a bool, which adds 1 for a rule with ":has(" and 0 otherwise.
        has += videoRules[i].find(":has(") != std::string::npos;
    }
    // One element means that all the hiding rules carry the same domain text, down to the order of
    // the two names.
    EXPECT_EQ(domains, std::set<std::string>{"youtube.com,youtube-nocookie.com"});
    EXPECT_EQ(has, 2);
}

TEST(FilterCategory, RawValuesAndTexts)
{
    std::vector<std::string> raws;
    for (auto c : kAllFilterCategories) {
        raws.emplace_back(rawValue(c));
        EXPECT_EQ(filterCategoryFromRaw(rawValue(c)), c);
        EXPECT_FALSE(title(c).empty());
    }
    EXPECT_EQ(raws, (std::vector<std::string>{"ads", "privacy", "annoyances", "security", "parental", "regional", "custom"}));
    EXPECT_FALSE(filterCategoryFromRaw("Ads"));
    EXPECT_EQ(title(FilterCategory::custom), "Custom lists");

    std::vector<std::string> slots;
    for (auto s : kAllBlockerSlots) {
        slots.emplace_back(rawValue(s));
        EXPECT_EQ(blockerSlotFromRaw(rawValue(s)), s);
    }
    EXPECT_EQ(slots, (std::vector<std::string>{"ads", "privacy", "annoyances", "security", "custom"}));
}

TEST(FilterList, JsonReadingRules)
{
    const FilterList& easylist = FilterCatalog::all()[0];
    Json json = easylist.toJson();
    EXPECT_EQ(json["category"], "ads");
    Json noHome = json;
    noHome.erase("homepage");
    auto read = FilterList::fromJson(noHome);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->homepage);
    EXPECT_NE(*read, easylist); // absent and present homepages differ
    // Index 20 is the first entry without a homepage; the key is left out of the JSON, not written
    // as null.
    EXPECT_FALSE(FilterCatalog::all()[20].toJson().contains("homepage"));
    // Each pass starts from a fresh copy, so exactly one key is missing. These seven are required;
    // homepage is the one that may be absent.
    for (const char* key : {"id", "name", "summary", "category", "url", "enabledByDefault", "blocksNavigation"}) {
        Json missing = json;
        missing.erase(key);
        EXPECT_FALSE(FilterList::fromJson(missing)) << key;
    }
    Json badUrl = json;
    // A string of the right type is still refused when it is empty.
    badUrl["url"] = "";
    EXPECT_FALSE(FilterList::fromJson(badUrl));
    Json badCategory = json;
    badCategory["category"] = "video";
    EXPECT_FALSE(FilterList::fromJson(badCategory));
}
