/*
 * Works the allowlist page the way a user does, typing into the entry field and pressing Return or
 * the button, then compares the rows shown with the list in the model. The model is also changed
 * directly, before and after the page opens, to see that the rows follow it. The helpers need
 * open() first, because page and entry are null until then.
 */
#include "app/ui/settings/HalvonAllowlistView.h"

#include "app/ui/settings/EntryField.h"
#include "tests/app/ui/settings/SettingsPageFixture.h"

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTest>

using namespace ovelix;

namespace {

struct HalvonAllowlistViewTest : test::SettingsPageFixture {
    std::unique_ptr<HalvonAllowlistView> page;
    // Found inside the page by open() and not owned here, so it is valid only while that page
    // lives.
    EntryField* entry = nullptr;

    void open()
    {
        page = std::make_unique<HalvonAllowlistView>(*model);
        page->resize(600, 700);
        page->show();
        entry = find<EntryField>(page.get(), QStringLiteral("newSite"));
    }
    // A hidden label reads as an empty string, so text left over in it does not count as a
    // message.
    QString message() { return entry->messageLabel()->isVisible() ? entry->messageLabel()->text() : QString(); }
    // Lists the hosts in the order the rows are found. isHidden() looks at the row itself and not
    // at its parents, so rows are not lost because an outer widget is out of view.
    QStringList sites()
    {
        settle();
        QStringList out;
        for (auto* row : find<QWidget>(page.get(), QStringLiteral("sites"))->findChildren<QWidget*>(QStringLiteral("site")))
            if (!row->isHidden())
                out.append(row->findChild<QLabel*>(QStringLiteral("host"))->text());
        return out;
    }
};

} // namespace

TEST_F(HalvonAllowlistViewTest, AddingRefusingAndCorrecting)
{
    open();
    EXPECT_FALSE(shown(page.get(), QStringLiteral("sitesSection")));
    EXPECT_FALSE(entry->button()->isEnabled());
    // A lone tab counts as no input. The button stays disabled, but Return still gets through and
    // has to be answered with the message, leaving the text as typed.
    entry->field()->setText(QStringLiteral("\t"));
    EXPECT_FALSE(entry->button()->isEnabled());
    QTest::keyClick(entry->field(), Qt::Key_Return);
    EXPECT_EQ(message(), QStringLiteral("Enter a website such as example.com."));
    EXPECT_EQ(entry->field()->text(), QStringLiteral("\t"));

    // Scheme, path and upper case are all dropped on the way to the model, which leaves
    // shop.example.
    entry->field()->setText(QStringLiteral("HTTPS://Shop.Example/cart"));
    entry->button()->click();
    EXPECT_EQ(message(), QString());
    EXPECT_EQ(entry->field()->text(), QString());
    EXPECT_EQ(sites(), QStringList{QStringLiteral("shop.example")}); // as the model stored it
    EXPECT_TRUE(shown(page.get(), QStringLiteral("sitesSection")));
    EXPECT_FALSE(sync->pushed.empty()); // the shared settings go to the synchroniser

    // A site already listed is refused and its text stays for correcting, whereas an accepted one
    // empties the field.
    entry->field()->setText(QStringLiteral("shop.example"));
    QTest::keyClick(entry->field(), Qt::Key_Return);
    EXPECT_EQ(message(), QStringLiteral("shop.example is already on the list."));
    EXPECT_EQ(entry->field()->text(), QStringLiteral("shop.example"));
}

TEST_F(HalvonAllowlistViewTest, RemovingTheOnlySiteHidesTheSection)
{
    AppSettings s = model->settings();
    s.allowlist = {"news.example"};
    model->setSettings(s);
    open();
    EXPECT_EQ(sites(), QStringList{QStringLiteral("news.example")});
    auto* remove = find<QToolButton>(page.get(), QStringLiteral("remove"));
    EXPECT_EQ(remove->toolTip(), QStringLiteral("Remove news.example"));
    remove->click();
    EXPECT_TRUE(model->settings().allowlist.empty());
    settle();
    EXPECT_FALSE(shown(page.get(), QStringLiteral("sitesSection")));
    EXPECT_TRUE(shown(page.get(), QStringLiteral("addSection")));
    // The host has to be gone from the saved settings as well, not just from the model in memory.
    EXPECT_EQ(savedSettings().find("news.example"), std::string::npos);
}

TEST_F(HalvonAllowlistViewTest, FollowsChangesFromElsewhere)
{
    open();
    AppSettings s = model->settings();
    s.allowlist = {"b.example", "a.example"};
    model->setSettings(s);
    EXPECT_EQ(sites(), (QStringList{"b.example", "a.example"})); // stored order, not sorted
}
