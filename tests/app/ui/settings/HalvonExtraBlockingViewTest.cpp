/*
 * Checks how the extra blocking page turns its switches into enabled filter lists, and how the
 * language rows follow the model. A language list can be on because it matches the user's
 * languages or because it was picked by hand, and the tests walk through the changes between the
 * two. Clicks go through the page, results are read from the model at once, and settle() comes
 * before row state is read back after a change.
 */
#include "app/ui/settings/HalvonExtraBlockingView.h"

#include "core/FilterCatalog.h"
#include "tests/app/ui/settings/SettingsPageFixture.h"

#include <QCheckBox>

using namespace ovelix;

namespace {

struct HalvonExtraBlockingViewTest : test::SettingsPageFixture {
    std::unique_ptr<HalvonExtraBlockingView> page;
    void open()
    {
        page = std::make_unique<HalvonExtraBlockingView>(*model);
        page->resize(600, 1400);
        page->show();
    }
    // Rows are found by object name, which is the list id behind a prefix: "liste-fr" is looked up
    // as "language:liste-fr".
    QWidget* row(const char* id) { return find<QWidget>(page.get(), QStringLiteral("language:") + QLatin1String(id)); }
    QCheckBox* rowSwitch(const char* id) { return row(id)->findChild<QCheckBox*>(QStringLiteral("switch")); }
    // isVisible() is true only while the page and all parents of the label are shown, so open()
    // has to come first.
    bool captioned(const char* id) { return row(id)->findChild<QLabel*>(QStringLiteral("caption"))->isVisible(); }
    // Asks the model, not the switch. The two can differ, as the test under the custom level
    // shows.
    bool enabled(const char* id) const { return model->settings().enabledLists.count(id) > 0; }
};

} // namespace

TEST_F(HalvonExtraBlockingViewTest, LanguageRowsAreSortedByName)
{
    const auto rows = HalvonExtraBlockingView::languageRows();
    QStringList names;
    for (const auto& r : rows)
        names << r.name;
    EXPECT_EQ(names, (QStringList{"Chinese", "Dutch", "French", "German", "Hebrew", "Indian languages", "Indonesian",
                                  "Italian", "Japanese", "Korean", "Polish", "Portuguese", "Russian", "Spanish"}));
    EXPECT_EQ(rows.front().id, QStringLiteral("easylist-china"));
    EXPECT_EQ(rows.back().id, QStringLiteral("easylist-spanish"));
}

TEST_F(HalvonExtraBlockingViewTest, AdultSitesAddAndRemoveEveryParentalListWithoutChangingTheLevel)
{
    open();
    auto* adult = find<QCheckBox>(page.get(), QStringLiteral("blockAdultSites"));
    EXPECT_FALSE(adult->isChecked());
    adult->click();
    for (const auto& id : FilterCatalog::adultListIDs())
        EXPECT_TRUE(enabled(id.c_str()));
    // Adding the adult lists must not turn the level into custom.
    EXPECT_EQ(model->settings().level, ProtectionLevel::standard);
    // A later level change keeps them.
    AppSettings s = model->settings();
    // applyLevel() works out the enabled lists anew on a copy; the adult lists have to survive
    // that before the copy is stored.
    s.applyLevel(ProtectionLevel::strict, languages);
    model->setSettings(s);
    settle();
    EXPECT_TRUE(adult->isChecked());
    adult->click();
    for (const auto& id : FilterCatalog::adultListIDs())
        EXPECT_FALSE(enabled(id.c_str()));
}

TEST_F(HalvonExtraBlockingViewTest, AutomaticLanguageRowsAreOnGreyedAndCaptioned)
{
    AppSettings s = model->settings();
    s.applyLevel(ProtectionLevel::standard, languages); // English and German, matching on
    model->setSettings(s);
    open();
    EXPECT_TRUE(find<QCheckBox>(page.get(), QStringLiteral("matchLanguages"))->isChecked());
    // A row that is on by language match has three marks together: checked, not clickable and
    // captioned. The French row next to it has none of them.
    EXPECT_TRUE(rowSwitch("easylist-germany")->isChecked());
    EXPECT_FALSE(rowSwitch("easylist-germany")->isEnabled());
    EXPECT_TRUE(captioned("easylist-germany"));
    EXPECT_FALSE(rowSwitch("liste-fr")->isChecked());
    EXPECT_TRUE(rowSwitch("liste-fr")->isEnabled());
    EXPECT_FALSE(captioned("liste-fr"));

    // Another language by hand: picked and enabled; off again removes it.
    rowSwitch("liste-fr")->click();
    EXPECT_TRUE(model->settings().extraLanguageLists.count("liste-fr"));
    EXPECT_TRUE(enabled("liste-fr"));
    settle();
    rowSwitch("liste-fr")->click();
    EXPECT_FALSE(enabled("liste-fr"));

    // Matching off drops German from the enabled lists; the row is a plain switch again.
    find<QCheckBox>(page.get(), QStringLiteral("matchLanguages"))->click();
    settle();
    EXPECT_FALSE(enabled("easylist-germany"));
    EXPECT_TRUE(rowSwitch("easylist-germany")->isEnabled());
    EXPECT_FALSE(captioned("easylist-germany"));

    // Picked by hand while matching is on: not greyed; off turns it automatic and on.
    rowSwitch("easylist-germany")->click();
    find<QCheckBox>(page.get(), QStringLiteral("matchLanguages"))->click();
    settle();
    EXPECT_TRUE(rowSwitch("easylist-germany")->isEnabled());
    EXPECT_FALSE(captioned("easylist-germany"));
    rowSwitch("easylist-germany")->click();
    settle();
    EXPECT_TRUE(enabled("easylist-germany"));
    EXPECT_FALSE(rowSwitch("easylist-germany")->isEnabled());
    EXPECT_TRUE(captioned("easylist-germany"));
}

TEST_F(HalvonExtraBlockingViewTest, UnderCustomOnlyTheChoiceIsRecorded)
{
    AppSettings s = model->settings();
    // The level is set directly instead of through applyLevel(), so the enabled lists stay as they
    // were.
    s.level = ProtectionLevel::custom;
    model->setSettings(s);
    open();
    const auto listsBefore = model->settings().enabledLists;
    rowSwitch("liste-fr")->click();
    EXPECT_TRUE(model->settings().extraLanguageLists.count("liste-fr"));
    EXPECT_EQ(model->settings().enabledLists, listsBefore);
    settle();
    // The switch shows whether the list is enabled, not whether it was picked. The pick is stored
    // but the list is not enabled, so the switch goes back to off.
    EXPECT_FALSE(rowSwitch("liste-fr")->isChecked());
}

TEST_F(HalvonExtraBlockingViewTest, SafeSearchChangesOnlyTheEditionSettings)
{
    open();
    // Safe search is kept in the Halvon settings, so the number of pushes to sync must stay the
    // same.
    const std::size_t pushed = sync->pushed.size();
    find<QCheckBox>(page.get(), QStringLiteral("safeSearch"))->click();
    EXPECT_TRUE(model->halvon().safeSearch);
    EXPECT_EQ(sync->pushed.size(), pushed);
}
