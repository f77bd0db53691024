/*
 * Checks the userscript settings page against the model behind it. The static title and status
 * functions are called directly with hand-made engine reports, while the other tests open the
 * page, type or click in its widgets and read back messages, rows and model settings. Scripts and
 * engine reports needed from the start go into the model before open(), which builds the page from
 * that model. Changes show up in the rows after settling, which rows() does itself.
 */
#include "app/ui/settings/HalvonExtensionsView.h"

#include "app/ui/settings/EntryField.h"
#include "tests/app/ui/settings/SettingsPageFixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTest>

using namespace ovelix;

namespace {

UserscriptEntry script(const char* id, const char* url, bool enabled = true)
{
    UserscriptEntry e;
    e.id = id;
    e.url = url;
    e.enabled = enabled;
    return e;
}

struct HalvonExtensionsViewTest : test::SettingsPageFixture {
    std::unique_ptr<HalvonExtensionsView> page;

    void open()
    {
        page = std::make_unique<HalvonExtensionsView>(*model);
        page->resize(700, 700);
        page->show();
    }
    // Settles first, so pending updates have reached the page before rows are counted. isHidden()
    // is used rather than isVisible() because it looks at the row's own flag: a row inside a
    // hidden section would still be counted.
    QList<QWidget*> rows()
    {
        settle();
        QList<QWidget*> out;
        for (auto* row : find<QWidget>(page.get(), QStringLiteral("scripts"))->findChildren<QWidget*>(
                 QStringLiteral("script")))
            if (!row->isHidden())
                out.append(row);
        return out;
    }
};

} // namespace

TEST_F(HalvonExtensionsViewTest, StatusLineFollowsTheEngineReport)
{
    using Status = HalvonExtensionsView::Status;
    const UserscriptEntry entry = script("us-1", "https://example.com/a.user.js");
    // A state that has no report for us-1 must read the same as having no engine state at all.
    EngineState state;
    EXPECT_EQ(HalvonExtensionsView::status(entry, nullptr), (Status{QStringLiteral("Installing…"), Tone::secondary}));
    EXPECT_EQ(HalvonExtensionsView::title(entry, nullptr), QStringLiteral("https://example.com/a.user.js"));
    EXPECT_EQ(HalvonExtensionsView::status(entry, &state), (Status{QStringLiteral("Installing…"), Tone::secondary}));

    struct Case {
        const char* name;
        const char* version;
        std::optional<QString> error;
        Status expected;
    };
    // The cases fix the order of precedence: an error beats a version, and a version beats the
    // address. The last case holds an error without text, which still counts as a failure because
    // the optional has a value.
    const Case cases[] = {
        {"Dark", "1.2", std::nullopt, {QStringLiteral("Version 1.2"), Tone::secondary}},
        {"Dark", "", std::nullopt, {QStringLiteral("https://example.com/a.user.js"), Tone::secondary}},
        {"Dark", "1.2", QStringLiteral("HTTP 404"), {QStringLiteral("Could not install: HTTP 404"), Tone::orange}},
        {"", "", QString(), {QStringLiteral("Could not install: "), Tone::orange}},
    };
    for (const Case& c : cases) {
        // The same key is assigned in each round, so a case replaces the report of the one before
        // it.
        state.userscripts[QStringLiteral("us-1")] =
            EngineState::Userscript{QString::fromUtf8(c.name), QString::fromUtf8(c.version), c.error};
        EXPECT_EQ(HalvonExtensionsView::status(entry, &state), c.expected) << c.name << c.version;
        // An empty reported name is shown as it is; the address is only for scripts without a report.
        EXPECT_EQ(HalvonExtensionsView::title(entry, &state), QString::fromUtf8(c.name));
    }
}

TEST_F(HalvonExtensionsViewTest, InstallingThroughTheField)
{
    open();
    auto* entry = find<EntryField>(page.get(), QStringLiteral("address"));
    EXPECT_FALSE(shown(page.get(), QStringLiteral("installedSection")));
    EXPECT_TRUE(shown(page.get(), QStringLiteral("limitsSection")));
    entry->field()->setText(QStringLiteral("  "));
    EXPECT_FALSE(entry->button()->isEnabled());
    // Blank text disables the button, but Return still submits it, and that is how the refusal
    // message comes up.
    QTest::keyClick(entry->field(), Qt::Key_Return);
    EXPECT_EQ(entry->message(), QStringLiteral("Enter the https:// address of a .user.js file."));

    entry->field()->setText(QStringLiteral("https://example.com/dark.user.js"));
    entry->button()->click();
    EXPECT_EQ(entry->message(), std::nullopt);
    EXPECT_EQ(entry->field()->text(), QString());
    ASSERT_EQ(rows().size(), 1);
    EXPECT_TRUE(shown(page.get(), QStringLiteral("installedSection")));
    EXPECT_EQ(text(rows()[0], QStringLiteral("status")), QStringLiteral("Installing…"));

    // The same address again, now that the first submission has put it in the list. It must be
    // refused as a duplicate.
    entry->field()->setText(QStringLiteral("https://example.com/dark.user.js"));
    entry->button()->click();
    EXPECT_EQ(entry->message(), QStringLiteral("That script is already installed."));
}

TEST_F(HalvonExtensionsViewTest, SwitchingAndRemovingScripts)
{
    HalvonSettings h = model->halvon();
    h.userscripts = {script("us-a", "https://example.com/a.user.js"), script("us-b", "https://example.com/b.user.js")};
    model->setHalvon(h);
    EngineState state;
    // Only us-a gets a report; us-b is listed from the settings alone.
    state.userscripts[QStringLiteral("us-a")] = EngineState::Userscript{QStringLiteral("Alpha"), QStringLiteral("2.0"), {}};
    engineState(state);
    open();
    ASSERT_EQ(rows().size(), 2);
    EXPECT_EQ(text(rows()[0], QStringLiteral("title")), QStringLiteral("Alpha"));
    EXPECT_EQ(text(rows()[0], QStringLiteral("status")), QStringLiteral("Version 2.0"));

    // Rows are looked up again after each change, so the test does not depend on the page reusing
    // its row widgets.
    rows()[0]->findChild<QCheckBox*>(QStringLiteral("enabled"))->click();
    EXPECT_FALSE(model->halvon().userscripts[0].enabled);
    ASSERT_EQ(rows().size(), 2); // kept, switched off, same status
    EXPECT_EQ(text(rows()[0], QStringLiteral("status")), QStringLiteral("Version 2.0"));
    EXPECT_FALSE(rows()[0]->findChild<QCheckBox*>(QStringLiteral("enabled"))->isChecked());

    // A switch of a script removed meanwhile does nothing.
    const std::string before = savedHalvon();
    // No script has this id. Comparing the saved text before and after shows that the call neither
    // adds an entry nor alters one.
    page->setScriptEnabled(QStringLiteral("us-gone"), true);
    EXPECT_EQ(savedHalvon(), before);

    // The second row goes first, so index 0 still means us-a when the next removal looks it up.
    auto* remove = rows()[1]->findChild<QToolButton*>(QStringLiteral("remove"));
    EXPECT_EQ(remove->toolTip(), QStringLiteral("Remove this script"));
    remove->click();
    rows()[0]->findChild<QToolButton*>(QStringLiteral("remove"))->click();
    EXPECT_TRUE(model->halvon().userscripts.empty());
    settle();
    EXPECT_FALSE(shown(page.get(), QStringLiteral("installedSection")));
    EXPECT_TRUE(shown(page.get(), QStringLiteral("limitsSection")));
}
