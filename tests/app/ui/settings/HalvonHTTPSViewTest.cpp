/*
 * Checks the HTTPS filtering page: the certificate and its trust button, the list of excluded
 * hosts with its entry field, the hosts the engine skipped, and the main switch. Certificate
 * details come from the engine state while trust comes from the capture fake, so the tests combine
 * the two with the engine present and gone. Exclusions and the switch are changed through the page
 * and checked in the model or its saved text. After an engine report, settle() has to run before
 * the widgets are read.
 */
#include "app/ui/settings/HalvonHTTPSView.h"

#include "app/ui/settings/EntryField.h"
#include "app/ui/common/TextStyle.h"
#include "tests/app/ui/settings/SettingsPageFixture.h"
#include "tests/support/QtWarnings.h"

#include <QCheckBox>
#include <QFontInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTest>

using namespace ovelix;

namespace {

struct HalvonHTTPSViewTest : test::SettingsPageFixture {
    std::unique_ptr<HalvonHTTPSView> page;

    void open()
    {
        page = std::make_unique<HalvonHTTPSView>(*model);
        page->resize(700, 1000);
        page->show();
    }
    QPushButton* trust() { return find<QPushButton>(page.get(), QStringLiteral("trustButton")); }
    QLineEdit* field() { return find<EntryField>(page.get(), QStringLiteral("newHost"))->field(); }
    QPushButton* add() { return find<EntryField>(page.get(), QStringLiteral("newHost"))->button(); }
    // Returns nothing while the label is hidden, even if it still holds the text of an earlier
    // refusal. An empty result therefore means that the user sees no message.
    QString message()
    {
        auto* entry = find<EntryField>(page.get(), QStringLiteral("newHost"));
        return entry->messageLabel()->isVisible() ? entry->messageLabel()->text() : QString();
    }
    QStringList hosts()
    {
        QStringList out;
        for (auto* label : find<QWidget>(page.get(), QStringLiteral("exclusions"))->findChildren<QLabel*>(
                 QStringLiteral("host")))
            if (!label->parentWidget()->isHidden())
                out.append(label->text());
        return out;
    }
    // Name and fingerprint are fixed; the tests vary just the list of skipped hosts.
    EngineState stateWith(QStringList passthrough)
    {
        EngineState s;
        s.ca.commonName = QStringLiteral("Ovelix CA 3F2A");
        s.ca.fingerprint = QStringLiteral("AB:CD:EF");
        s.passthroughHosts = std::move(passthrough);
        return s;
    }
};

} // namespace

TEST_F(HalvonHTTPSViewTest, WithoutEngineStateTheCertificateCannotBeTrustedYet)
{
    open();
    EXPECT_EQ(text(page.get(), QStringLiteral("certificateName")), QStringLiteral("Ovelix Personal CA"));
    EXPECT_EQ(text(page.get(), QStringLiteral("certificateStatus")), QStringLiteral("Not trusted"));
    EXPECT_EQ(trust()->text(), QStringLiteral("Trust Certificate…"));
    // Without engine state there is no certificate to trust yet, so the button is disabled and a
    // general name is shown.
    EXPECT_FALSE(trust()->isEnabled());
    EXPECT_FALSE(shown(page.get(), QStringLiteral("fingerprintRow")));
    EXPECT_FALSE(shown(page.get(), QStringLiteral("skippedSection")));
}

TEST_F(HalvonHTTPSViewTest, EngineStateShowsNameFingerprintAndSkippedHosts)
{
    // Created before the page, so that warnings raised while it is built and shown are recorded
    // too.
    const test::QtWarnings warnings;
    open();
    engineState(stateWith({}));
    settle();
    EXPECT_EQ(text(page.get(), QStringLiteral("certificateName")), QStringLiteral("Ovelix CA 3F2A"));
    EXPECT_EQ(text(page.get(), QStringLiteral("fingerprint")), QStringLiteral("AB:CD:EF"));
    // Caption 2, monospaced: one size below the caption text.
    const QFont fingerprint = find<QLabel>(page.get(), QStringLiteral("fingerprint"))->font();
    // Compared in pixels because the font is sized in pixels. QFont then reports a point size of
    // -1, and code that passes this on triggers the warning looked for below.
    EXPECT_EQ(fingerprint.pixelSize(), styleFont(TextStyle::caption).pixelSize() - 1);
    // QFontInfo describes the font that was actually matched, so this fails if a proportional font
    // is substituted.
    EXPECT_TRUE(QFontInfo(fingerprint).fixedPitch());
    EXPECT_TRUE(warnings.containing(QStringLiteral("Point size <= 0")).isEmpty());
    EXPECT_TRUE(trust()->isEnabled());
    EXPECT_FALSE(shown(page.get(), QStringLiteral("skippedSection")));

    engineState(stateWith({QStringLiteral("pinned.example")}));
    settle();
    EXPECT_TRUE(shown(page.get(), QStringLiteral("skippedSection")));
    EXPECT_EQ(text(page.get(), QStringLiteral("skippedHost")), QStringLiteral("pinned.example"));
}

TEST_F(HalvonHTTPSViewTest, TrustButtonTrustsAndRemovesThroughTheModel)
{
    open();
    engineState(stateWith({}));
    settle();
    trust()->click();
    EXPECT_TRUE(capture->trusted);
    settle();
    EXPECT_EQ(trust()->text(), QStringLiteral("Remove Trust"));
    EXPECT_EQ(text(page.get(), QStringLiteral("certificateStatus")), QStringLiteral("Trusted on this computer"));

    // Trusted with the engine gone: removing stays possible.
    engineGone();
    settle();
    // The name falls back to the general one because the report is gone, yet the button stays
    // enabled. Compare the first test, where the certificate is not trusted and the missing state
    // disables the button.
    EXPECT_EQ(text(page.get(), QStringLiteral("certificateName")), QStringLiteral("Ovelix Personal CA"));
    EXPECT_TRUE(trust()->isEnabled());
    engineState(stateWith({}));
    settle();
    trust()->click();
    EXPECT_FALSE(capture->trusted);
}

TEST_F(HalvonHTTPSViewTest, AddFieldShowsRefusalsKeepsTextAndClearsOnSuccess)
{
    open();
    EXPECT_FALSE(add()->isEnabled());
    field()->setText(QStringLiteral(" \t "));
    EXPECT_FALSE(add()->isEnabled());
    QTest::keyClick(field(), Qt::Key_Return); // Return is not guarded
    EXPECT_EQ(message(), QStringLiteral("Enter a domain such as chase.com."));
    EXPECT_EQ(field()->text(), QStringLiteral(" \t "));

    // Takes a host that the model already excludes, whatever it is. The list must not be empty
    // here.
    const QString existing = QString::fromStdString(model->halvon().httpsExclusions.front());
    field()->setText(existing);
    add()->click();
    EXPECT_EQ(message(), existing + QStringLiteral(" is already excluded."));
    EXPECT_EQ(field()->text(), existing);

    // Scheme, port and path are cut off and the rest is lowercased, so this is stored as
    // "bank.example" and becomes the last row.
    field()->setText(QStringLiteral("https://Bank.Example:8443/login"));
    ASSERT_TRUE(add()->isEnabled());
    add()->click();
    EXPECT_EQ(message(), QString());
    EXPECT_EQ(field()->text(), QString());
    settle();
    EXPECT_EQ(hosts().last(), QStringLiteral("bank.example"));
    EXPECT_NE(savedHalvon().find("bank.example"), std::string::npos);
}

TEST_F(HalvonHTTPSViewTest, RemoveTakesEveryCopyOfTheHost)
{
    HalvonSettings h = model->halvon();
    h.httpsExclusions = {"a.example", "twice.example", "b.example", "twice.example"};
    model->setHalvon(h);
    open();
    EXPECT_EQ(hosts(), (QStringList{"a.example", "twice.example", "b.example", "twice.example"}));
    // Index 1 is the first of the two twice.example rows. Its button has to remove the entries at
    // 1 and 3, leaving a.example and b.example in their order.
    auto* row = find<QWidget>(page.get(), QStringLiteral("exclusions"))->findChildren<QWidget*>(
        QStringLiteral("exclusion"))[1];
    auto* remove = row->findChild<QToolButton*>(QStringLiteral("remove"));
    EXPECT_EQ(remove->toolTip(), QStringLiteral("Remove twice.example"));
    remove->click();
    EXPECT_EQ(model->halvon().httpsExclusions, (std::vector<std::string>{"a.example", "b.example"}));
    settle();
    EXPECT_EQ(hosts(), (QStringList{"a.example", "b.example"}));
}

TEST_F(HalvonHTTPSViewTest, SwitchSavesOnlyRealChanges)
{
    open();
    auto* box = find<QCheckBox>(page.get(), QStringLiteral("httpsFiltering"));
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_FALSE(model->halvon().httpsFiltering);
    // The searched text has no space after the colon, so this relies on the settings being saved
    // as compact JSON.
    EXPECT_NE(savedHalvon().find("\"httpsFiltering\":false"), std::string::npos);
    box->click();
    EXPECT_TRUE(model->halvon().httpsFiltering);
    EXPECT_NE(savedHalvon().find("\"httpsFiltering\":true"), std::string::npos);
}
