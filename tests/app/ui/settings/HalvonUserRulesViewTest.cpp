/*
 * Drives the user rules page through its real editor and Apply button, and compares the outcome
 * with the rules held by the model. The page works on a draft: stored rules flow into the editor
 * when a page is built, and flow back to the model only when Apply is clicked. Tests that need
 * rules store them before open(), since a page already showing does not replace its draft. Long
 * texts move in pieces in both directions, so those tests check the state in between and then wait
 * for the end.
 */
#include "app/ui/settings/HalvonUserRulesView.h"

#include "tests/app/ui/settings/SettingsPageFixture.h"
#include "tests/support/QtTestApp.h"

#include <QPlainTextEdit>
#include <QPushButton>

using namespace ovelix;

namespace {

// The page is a member of the derived struct, so it is destroyed before the model in the base that
// it was built on.
struct HalvonUserRulesViewTest : test::SettingsPageFixture {
    std::unique_ptr<HalvonUserRulesView> page;
    void storeRules(const std::string& rules)
    {
        // Copies the settings, changes one field and writes the whole back, so the other settings
        // stay as they were.
        AppSettings s = model->settings();
        s.userRules = rules;
        model->setSettings(s);
    }
    void open()
    {
        // On a second open() the new page is built before the assignment destroys the old one, so
        // both exist for a moment.
        page = std::make_unique<HalvonUserRulesView>(*model);
        page->show();
    }
    QPlainTextEdit* editor() { return find<QPlainTextEdit>(page.get(), QStringLiteral("editor")); }
    QPushButton* apply() { return find<QPushButton>(page.get(), QStringLiteral("apply")); }
};

} // namespace

TEST_F(HalvonUserRulesViewTest, DraftStartsFromTheStoredRulesAndApplyFollowsIt)
{
    storeRules("||ads.example^\nexample.com##.banner");
    open();
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("||ads.example^\nexample.com##.banner"));
    EXPECT_FALSE(apply()->isEnabled());
    editor()->appendPlainText(QStringLiteral("||more.example^"));
    EXPECT_TRUE(apply()->isEnabled());
    // Back to the stored text by another edit: Apply follows the difference from the stored rules,
    // not the fact that something was typed.
    editor()->setPlainText(QStringLiteral("||ads.example^\nexample.com##.banner"));
    EXPECT_FALSE(apply()->isEnabled());
    EXPECT_EQ(text(page.get(), QStringLiteral("helpText")),
              QStringLiteral("One rule per line. Scriptlet and procedural rules are supported in this edition, for "
                             "example:"));
}

TEST_F(HalvonUserRulesViewTest, ApplyStoresTheDraftUnchanged)
{
    open();
    editor()->setPlainText(QStringLiteral("\n  ||a.example^  \n\n"));
    apply()->click();
    // Blank lines and surrounding spaces survive, so nothing trims or tidies the draft on its way
    // to the model.
    EXPECT_EQ(model->settings().userRules, "\n  ||a.example^  \n\n");
    EXPECT_FALSE(apply()->isEnabled());
    EXPECT_FALSE(sync->pushed.empty());

    // An empty draft is a valid one: applying it clears the stored rules.
    editor()->setPlainText(QString());
    apply()->click();
    EXPECT_EQ(model->settings().userRules, "");
}

TEST_F(HalvonUserRulesViewTest, RulesChangedElsewhereLeaveTheDraftAndEnableApply)
{
    storeRules("a");
    open();
    storeRules("a\nb");
    settle();
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("a"));
    EXPECT_TRUE(apply()->isEnabled());
    // Showing the same page again keeps the draft; a new page loads the stored rules.
    editor()->setPlainText(QStringLiteral("draft"));
    page->hide();
    page->show();
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("draft"));
    open();
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("a\nb"));
}

TEST_F(HalvonUserRulesViewTest, ALongRuleSetGoesInAPieceAtATimeAndIsReadOnlyUntilItIsAllThere)
{
    std::string rules;
    // Each rule ends in a newline, so the full text makes 20001 blocks, the last one empty. A
    // count below 20000 therefore means that part of the text is still to come.
    for (int i = 0; i < 20000; ++i)
        rules += "||ads" + std::to_string(i) + ".example^\n";
    storeRules(rules);
    open();
    // The first piece only, so the window is not held up by the rest.
    EXPECT_LT(editor()->document()->blockCount(), 20000);
    EXPECT_TRUE(editor()->isReadOnly());
    EXPECT_FALSE(apply()->isEnabled());
    EXPECT_FALSE(page->loaded());
    ASSERT_TRUE(test::waitFor([&] { return page->loaded(); }));
    EXPECT_EQ(page->draft().toStdString(), rules);
    EXPECT_FALSE(editor()->isReadOnly());
    EXPECT_FALSE(apply()->isEnabled());
    EXPECT_FALSE(editor()->document()->isUndoAvailable()); // loading is not an edit
    EXPECT_EQ(editor()->textCursor().position(), 0) << "the editor opens at the first rule";

    // Loading left nothing to undo, so the append is the only step on the stack. One undo returns
    // to the stored text and Apply goes off again.
    editor()->appendPlainText(QStringLiteral("||more.example^"));
    EXPECT_TRUE(apply()->isEnabled());
    editor()->undo();
    EXPECT_FALSE(apply()->isEnabled());
}

TEST_F(HalvonUserRulesViewTest, ALongDraftIsAppliedAPieceAtATimeAsTheEditorGivesItsText)
{
    open();
    // Shift+Return's line separator and a non-breaking space read as the
    // editor's plain text gives them.
    QString draft = QStringLiteral("||first.example^\u2028||second.example^ $image\u00a0\n");
    for (int i = 0; i < 20000; ++i)
        draft += QStringLiteral("||ads%1.example^\n").arg(i);
    editor()->setPlainText(draft);
    // The expected text is read back from the editor, not taken from the draft: the separator
    // comes back as a newline and the non-breaking space as a plain space.
    const std::string expected = editor()->toPlainText().toStdString();
    ASSERT_TRUE(apply()->isEnabled());
    apply()->click();
    // Only the first piece was read; the editor holds still until all is.
    EXPECT_TRUE(model->settings().userRules.empty());
    EXPECT_TRUE(editor()->isReadOnly());
    EXPECT_FALSE(apply()->isEnabled());
    // The rules were empty at the start, so the first non-empty value is what Apply stored. The
    // comparison below then shows that it arrived whole, not piece by piece.
    ASSERT_TRUE(test::waitFor([&] { return !model->settings().userRules.empty(); }));
    EXPECT_TRUE(model->settings().userRules == expected);
    EXPECT_FALSE(editor()->isReadOnly());
    EXPECT_FALSE(apply()->isEnabled());
}

