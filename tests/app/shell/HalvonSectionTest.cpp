/*
 * Pins the tables behind the tabs and the sidebar sections: their order, raw names, titles and
 * symbols, and the lookup from a raw name back to the value. Both tests walk a table of expected
 * rows in step with the program's own list, then try names the lookup has to refuse. Adding,
 * moving or renaming an entry means changing the matching row here.
 */
#include "app/shell/HalvonSection.h"
#include "app/shell/HalvonTab.h"

#include <gtest/gtest.h>

using namespace ovelix;

namespace {

TEST(HalvonTab, ThreeTabsInPickerOrder)
{
    const struct {
        HalvonTab tab;
        const char *raw, *title, *symbol;
    } rows[] = {
        {HalvonTab::home, "home", "Home", "house.fill"},
        {HalvonTab::protection, "protection", "Protection", "dial.medium.fill"},
        {HalvonTab::settings, "settings", "Settings", "gearshape.fill"},
    };
    // Stops the test on a size mismatch, since the loop indexes both lists with one counter.
    ASSERT_EQ(kAllHalvonTabs.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(kAllHalvonTabs[i], rows[i].tab);
        EXPECT_EQ(rawValue(rows[i].tab), rows[i].raw);
        EXPECT_EQ(title(rows[i].tab), rows[i].title);
        EXPECT_EQ(symbol(rows[i].tab), rows[i].symbol);
        EXPECT_EQ(halvonTabFromRaw(QString::fromLatin1(rows[i].raw)), rows[i].tab);
    }
    // The lookup is exact: other case, a leading space or the empty string gives nullopt instead
    // of a fallback tab.
    for (const char* bad : {"Settings", "HOME", "", " home", "general"})
        EXPECT_EQ(halvonTabFromRaw(QString::fromLatin1(bad)), std::nullopt) << bad;
}

// Raw name and title can differ: the settings section is shown as "General", yet it is found by
// "settings".
TEST(HalvonSection, TenPagesInSidebarOrder)
{
    const struct {
        HalvonSection section;
        const char *raw, *title, *symbol;
    } rows[] = {
        {HalvonSection::settings, "settings", "General", "gearshape"},
        {HalvonSection::extras, "extras", "Extra Blocking", "plus.circle"},
        {HalvonSection::log, "log", "Filtering Log", "list.bullet.rectangle"},
        {HalvonSection::apps, "apps", "Apps and Trackers", "square.grid.2x2"},
        {HalvonSection::userRules, "userRules", "User Rules", "pencil.and.list.clipboard"},
        {HalvonSection::allowlist, "allowlist", "Allowlist", "checkmark.seal"},
        {HalvonSection::privacy, "privacy", "Tracking Protection", "eye.slash"},
        {HalvonSection::https, "https", "HTTPS Filtering", "lock.shield"},
        {HalvonSection::dns, "dns", "DNS Protection", "network"},
        {HalvonSection::extensions, "extensions", "Extensions", "puzzlepiece.extension"},
    };
    ASSERT_EQ(kAllHalvonSections.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(kAllHalvonSections[i], rows[i].section);
        EXPECT_EQ(rawValue(rows[i].section), rows[i].raw);
        EXPECT_EQ(title(rows[i].section), rows[i].title);
        EXPECT_EQ(sidebarSymbol(rows[i].section), rows[i].symbol);
        EXPECT_EQ(halvonSectionFromRaw(QString::fromLatin1(rows[i].raw)), rows[i].section);
    }
    // "General" is a title, not a raw name, and "log " shows that a trailing space isn't trimmed.
    for (const char* bad : {"userrules", "General", "Settings", "", "log "})
        EXPECT_EQ(halvonSectionFromRaw(QString::fromLatin1(bad)), std::nullopt) << bad;
}

} // namespace
