/*
 * Drives a HalvonRootView built over the fixture's model and checks what it exposes: tab, section,
 * detail title, page, sidebar, updating bar, alert box and setup sheet. Child widgets are looked
 * up by object name, so those names are part of what is tested. Input comes from three sides:
 * clicks and choices in child widgets, the view's own setters, and changes to the model or the
 * engine state. After a change to the model or the engine, settle() has to run before the view is
 * read.
 */
#include "app/entry/HalvonRootView.h"

#include "app/ui/common/Symbols.h"
#include "tests/app/ui/UiFixture.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>

using namespace ovelix;

namespace {

struct RootView : test::UiFixture {
    std::unique_ptr<HalvonRootView> view;
    void SetUp() override
    {
        UiFixture::SetUp();
        // As a member of the derived struct, view is destroyed before the members it inherits from
        // UiFixture.
        view = std::make_unique<HalvonRootView>(*model);
        view->resize(1020, 700);
    }
    QWidget* shownTab() const { return find<QStackedWidget>(view.get(), "content")->currentWidget(); }
    QString pageName() const { return view->currentPage()->objectName(); }
};

TEST_F(RootView, StartsOnHomeWithGeneralSelected)
{
    EXPECT_EQ(view->tab(), HalvonTab::home);
    EXPECT_EQ(shownTab()->objectName(), "homeView");
    // The section called settings is the page titled General, not the tab called settings. Here
    // the section is already settings while the tab is still home.
    EXPECT_EQ(view->section(), HalvonSection::settings);
    EXPECT_EQ(view->detailTitle(), "General");
    EXPECT_EQ(pageName(), "page.settings");

    auto* sidebar = find<QListWidget>(view.get(), "sidebar");
    // An assertion, because item(9) returns null for a shorter list and is dereferenced below.
    ASSERT_EQ(sidebar->count(), 10);
    EXPECT_EQ(sidebar->item(0)->text(), "General");
    EXPECT_EQ(sidebar->item(9)->text(), "Extensions");
    EXPECT_GE(sidebar->minimumWidth(), 190);
    for (HalvonTab tab : kAllHalvonTabs) {
        auto* button = find<QAbstractButton>(view.get(), "tab." + rawValue(tab));
        EXPECT_EQ(button->text(), title(tab));
        EXPECT_EQ(button->isChecked(), tab == HalvonTab::home);
    }
}

TEST_F(RootView, TabsSwitchTheContent)
{
    find<QAbstractButton>(view.get(), "tab.protection")->click();
    EXPECT_EQ(view->tab(), HalvonTab::protection);
    EXPECT_EQ(shownTab()->objectName(), "levelPicker");
    find<QAbstractButton>(view.get(), "tab.settings")->click();
    EXPECT_EQ(shownTab()->objectName(), "settingsSplit");
}

TEST_F(RootView, SectionBindingOpensThePageInTheSettingsTab)
{
    // Setting a section also moves the view from the home tab to the settings tab.
    view->setSection(HalvonSection::log);
    EXPECT_EQ(view->tab(), HalvonTab::settings);
    EXPECT_EQ(view->detailTitle(), "Filtering Log");
    EXPECT_EQ(pageName(), "page.log");
    EXPECT_EQ(find<QListWidget>(view.get(), "sidebar")->selectedItems().value(0)->text(), "Filtering Log");

    // None clears the selection: General is shown under "General", the tab stays.
    view->setTab(HalvonTab::home);
    view->setSection(std::nullopt);
    EXPECT_EQ(view->tab(), HalvonTab::home);
    // The section stays empty and does not turn into settings; only the title and the page fall
    // back to General.
    EXPECT_EQ(view->section(), std::nullopt);
    EXPECT_EQ(view->detailTitle(), "General");
    EXPECT_EQ(pageName(), "page.settings");
    EXPECT_TRUE(find<QListWidget>(view.get(), "sidebar")->selectedItems().isEmpty());
}

TEST_F(RootView, SidebarChoiceMakesAFreshPage)
{
    auto* sidebar = find<QListWidget>(view.get(), "sidebar");
    QWidget* first = view->currentPage();
    // The enum value serves as the row number, so the sections must stay in the order of the
    // sidebar rows.
    sidebar->setCurrentRow(int(HalvonSection::apps));
    EXPECT_EQ(view->section(), HalvonSection::apps);
    EXPECT_EQ(view->detailTitle(), "Apps and Trackers");
    EXPECT_NE(view->currentPage(), first);
    sidebar->setCurrentRow(int(HalvonSection::settings));
    EXPECT_EQ(pageName(), "page.settings");
}

TEST_F(RootView, UpdatingBarOnlyWhileTheEngineUpdates)
{
    auto* bar = find<QWidget>(view.get(), "updatingBar");
    // isVisible() is true only when the parents are shown too. Without this the checks for a
    // hidden bar would pass whatever the bar's own state.
    view->show();
    settle();
    EXPECT_FALSE(bar->isVisible()) << "no state yet";
    EngineState state;
    state.updating = false;
    engineRunning(state);
    settle();
    EXPECT_FALSE(bar->isVisible());
    state.updating = true;
    engineRunning(state);
    settle();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(find<QLabel>(view.get(), "updatingLabel")->text(), QString::fromUtf8("Updating filters\u2026"));
    view->setTab(HalvonTab::settings);
    EXPECT_TRUE(bar->isVisible()) << "over every tab";
}

TEST_F(RootView, AlertShowsTheMessageAndOkClearsIt)
{
    view->show();
    model->setAlert(QStringLiteral("<b>not markup</b>"));
    settle();
    QMessageBox* box = view->alertBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Ovelix");
    EXPECT_EQ(box->text(), "<b>not markup</b>");
    // text() returns the raw string in any format, so this check is the one that shows the tags
    // are not rendered.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    find<QPushButton>(box, "alertOK")->click();
    settle();
    EXPECT_EQ(model->alert(), std::nullopt);
    EXPECT_EQ(view->alertBox(), nullptr);

    // A second message after the first was dismissed must bring up a box again.
    model->setAlert(QStringLiteral("again"));
    settle();
    ASSERT_NE(view->alertBox(), nullptr);
    EXPECT_EQ(view->alertBox()->text(), "again");
}

TEST_F(RootView, SetupSheetFollowsTheModel)
{
    view->show();
    model->setShowingSetup(true);
    settle();
    QDialog* sheet = view->setupSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // findChild() does not match the dialog itself, so this finds the sheet's content inside it.
    EXPECT_NE(sheet->findChild<QWidget*>("setupSheet"), nullptr);

    // Dismissing it (Escape, closing) clears the model's flag.
    sheet->reject();
    settle();
    EXPECT_FALSE(model->showingSetup());
    EXPECT_EQ(view->setupSheet(), nullptr);

    // The model closing it closes the sheet.
    model->setShowingSetup(true);
    settle();
    ASSERT_NE(view->setupSheet(), nullptr);
    model->setShowingSetup(false);
    settle();
    EXPECT_EQ(view->setupSheet(), nullptr);
}

TEST_F(RootView, EverySymbolOfTheWindowIsDrawn)
{
    // Walking the lists of tabs and sections means that an entry added to them is checked with no
    // change here.
    for (HalvonTab tab : kAllHalvonTabs)
        EXPECT_TRUE(Symbols::exists(symbol(tab))) << symbol(tab).toStdString();
    for (HalvonSection section : kAllHalvonSections)
        EXPECT_TRUE(Symbols::exists(sidebarSymbol(section))) << sidebarSymbol(section).toStdString();
}

} // namespace
