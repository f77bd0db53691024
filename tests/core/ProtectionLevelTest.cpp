/*
 * Checks how protection levels map to filter lists and what applying a level does to the settings.
 * The first test covers the plain lookups by level. The second calls AppSettings::applyLevel twice
 * per table row, once to reach a starting level and once to make the change under test, and
 * compares the settings on both sides of that second call.
 */
#include "core/AppSettings.h"
#include "core/FilterCatalog.h"

#include <gtest/gtest.h>

using namespace ovelix;

TEST(ProtectionLevel, Texts)
{
    std::vector<int> strengths;
    for (auto level : kAllProtectionLevels) {
        strengths.push_back(levelStrength(level));
        EXPECT_EQ(protectionLevelFromRaw(rawValue(level)), level);
    }
    // Compares order as well as values, so moving a level within kAllProtectionLevels fails here
    // even if its strength stays the same.
    EXPECT_EQ(strengths, (std::vector<int>{1, 2, 3, 4, 0}));
    EXPECT_EQ(title(ProtectionLevel::lockdown), "Lockdown");
    EXPECT_EQ(summary(ProtectionLevel::enhanced), "Adds cookie banners and a second ad-blocking list.");
    EXPECT_EQ(protectionPresets().size(), 4u);
    EXPECT_EQ(protectionPresets().back(), ProtectionLevel::lockdown);
    EXPECT_EQ(listsForLevel(ProtectionLevel::custom), FilterCatalog::defaultEnabledIDs());
    // Both levels switch on the same lists; what sets lockdown apart is the pair of switches
    // checked in the next test.
    EXPECT_EQ(listsForLevel(ProtectionLevel::strict), listsForLevel(ProtectionLevel::lockdown));
}

TEST(ProtectionLevel, ApplyLevel)
{
    using L = ProtectionLevel;
    const auto defaults = FilterCatalog::defaultEnabledIDs();
    struct Case {
        const char* what;
        L from;                          // level applied first (with no languages)
        std::set<std::string> extraOld;  // added to enabledLists before applying
        bool autoRegional;
        std::set<std::string> extraLanguages;
        std::vector<std::string> languages;
        L level;
        // The exact size catches stray lists that mustHave and mustLack don't name: standard's 11
        // plus German and French gives 13, enhanced's 14 plus Japanese gives 15.
        std::size_t count;
        std::set<std::string> mustHave, mustLack;
        bool lockdownSwitches;
    } cases[] = {
        {"standard plain", L::standard, {}, false, {}, {"de-DE"}, L::standard, 11, {}, {"easylist-germany"}, false},
        {"enhanced", L::standard, {}, false, {}, {}, L::enhanced, 14, {"adguard-base", "easylist-cookies"}, {"easylist-social"}, false},
        {"strict", L::standard, {}, false, {}, {}, L::strict, 18, {"ubo-annoyances-others"}, {}, false},
        {"lockdown", L::standard, {}, false, {}, {}, L::lockdown, 18, {}, {}, true},
        {"standard after lockdown", L::lockdown, {}, false, {}, {}, L::standard, 11, {}, {"adguard-base"}, false},
        {"custom keeps lockdown lists", L::lockdown, {}, false, {}, {}, L::custom, 18, {"adguard-base"}, {}, true},
        {"parental kept, privacy dropped", L::standard, {"oisd-nsfw", "adguard-tracking", "gone-id"}, false, {}, {},
         L::standard, 12, {"oisd-nsfw"}, {"adguard-tracking", "gone-id"}, false},
        {"regional from languages", L::standard, {}, true, {}, {"de-DE", "fr-CA"}, L::standard, 13,
         {"easylist-germany", "liste-fr"}, {}, false},
        {"hand-picked languages always", L::standard, {}, false, {"japanese"}, {"de-DE"}, L::enhanced, 15, {"japanese"},
         {"easylist-germany"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppSettings s;
        s.autoRegionalLists = c.autoRegional;
        s.extraLanguageLists = c.extraLanguages;
        s.applyLevel(c.from, {});
        // Bypasses applyLevel, as if the lists had been switched on one by one. In the parental
        // case only oisd-nsfw outlives the next call, hence 11 + 1 = 12.
        s.enabledLists.insert(c.extraOld.begin(), c.extraOld.end());
        const AppSettings before = s;
        s.applyLevel(c.level, c.languages);
        EXPECT_EQ(s.level, c.level);
        EXPECT_EQ(s.enabledLists.size(), c.count);
        for (const auto& id : c.mustHave)
            EXPECT_TRUE(s.enabledLists.count(id)) << id;
        for (const auto& id : c.mustLack)
            EXPECT_FALSE(s.enabledLists.count(id)) << id;
        EXPECT_EQ(s.blockThirdPartyCookies, c.lockdownSwitches);
        EXPECT_EQ(s.hideReferrer, c.lockdownSwitches);
        // Nothing else changes.
        AppSettings rest = s;
        // Puts back the four fields a level may change, so the comparison of the whole struct
        // fails if applyLevel touches anything else.
        rest.level = before.level;
        rest.enabledLists = before.enabledLists;
        rest.blockThirdPartyCookies = before.blockThirdPartyCookies;
        rest.hideReferrer = before.hideReferrer;
        EXPECT_EQ(rest, before);
    }
}
