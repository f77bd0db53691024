/*
 * Tests the DNS page's rules twice over: as static functions given a hand-filled snapshot or
 * engine state, and on the live page, where a click or typed address should reach the model's
 * Halvon settings and come back as changed widgets. The model sits between the two, so the tests
 * check it as well as what is shown, and call settle() before reading widgets that a change should
 * have redrawn. The Wi-Fi state comes from the fixture's wifi object, which a test sets before
 * opening the page.
 */
#include "app/ui/settings/HalvonDNSView.h"

#include "core/DNSProvider.h"
#include "tests/app/ui/settings/SettingsPageFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <QPushButton>

using namespace ovelix;
using View = HalvonDNSView;

namespace {

struct HalvonDNSViewTest : test::SettingsPageFixture {
    std::unique_ptr<HalvonDNSView> page;
    void open()
    {
        page = std::make_unique<HalvonDNSView>(*model);
        page->resize(700, 1000);
        page->show();
    }
    // Changes the service in the model and not through the picker, so it works before the page
    // exists and also stands for a change made elsewhere.
    void provider(const std::string& id)
    {
        HalvonSettings h = model->halvon();
        h.dnsProviderID = id;
        model->setHalvon(h);
        settle();
    }
    // The label is looked up inside the trusted section, so that the footer of another section
    // cannot be taken for it.
    QString footer()
    {
        return find<QWidget>(page.get(), QStringLiteral("trustedSection"))->findChild<QLabel*>(QStringLiteral("footer"))->text();
    }
};

} // namespace

TEST_F(HalvonDNSViewTest, TrustedNetworkDecisions)
{
    View::Snapshot s;
    s.providerID = "quad9";
    s.onlyUntrusted = true;
    s.trustedNetworks = {"Home"};
    struct Case {
        int authorization;
        std::optional<QString> network;
        bool warning;
        std::optional<QString> button;
        bool notOnWiFi;
    };
    // With 3 the network decides: no name means not on Wi-Fi, an unlisted name offers the button,
    // and the listed "Home" shows nothing. 1, 2 and 4 bring the warning alone, and 0 brings
    // nothing. No case shows two of the three at once.
    const Case cases[] = {
        {0, std::nullopt, false, std::nullopt, false},
        {1, std::nullopt, true, std::nullopt, false},
        {2, std::nullopt, true, std::nullopt, false},
        {4, std::nullopt, true, std::nullopt, false},
        {3, std::nullopt, false, std::nullopt, true},
        {3, QStringLiteral("Café"), false, QStringLiteral("Trust “Café”"), false},
        {3, QStringLiteral("Home"), false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        s.authorization = c.authorization;
        s.currentNetwork = c.network;
        EXPECT_EQ(View::showsPermissionWarning(s), c.warning) << c.authorization;
        EXPECT_EQ(View::trustButtonTitle(s), c.button) << c.authorization;
        EXPECT_EQ(View::showsNotOnWiFi(s), c.notOnWiFi) << c.authorization;
    }
    // Café is still unlisted and the authorization is still 3, so it is this switch alone that
    // takes the button away.
    s.onlyUntrusted = false;
    s.currentNetwork = QStringLiteral("Café");
    EXPECT_FALSE(View::trustButtonTitle(s));
    EXPECT_EQ(View::trustedNetworksFooter(s),
              QStringLiteral("Turn on to use the DNS service only on public and unknown Wi-Fi, and your normal DNS at "
                             "home or at work."));
    s.onlyUntrusted = true;
    // The footer goes by this flag and does not compare names itself: the current network is still
    // Café, which is not in the list.
    s.onTrustedNetwork = true;
    EXPECT_TRUE(View::trustedNetworksFooter(s).startsWith(QStringLiteral("On a trusted network:")));
    s.onTrustedNetwork = false;
    EXPECT_TRUE(View::trustedNetworksFooter(s).startsWith(QStringLiteral("Not on a trusted network:")));
}

TEST_F(HalvonDNSViewTest, CounterRowsFollowTheEngineReport)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EngineState state;
    // Captures state by reference, so each call shows the values last assigned to it.
    auto labels = [&] {
        QStringList out;
        for (const auto& [label, value] : View::counterRows(state, english))
            out << label + u'=' + value;
        return out;
    };
    // While lookups are not encrypted the counters are left out, even though 50, 5 and 2 are set.
    state.dns = {false, 50, 5, 2};
    EXPECT_EQ(labels(), QStringList{QStringLiteral("Lookups=System resolver")});
    // Zero failures give no row for the fallback; the row appears from the first failure on.
    state.dns = {true, 12345, 7, 0};
    EXPECT_EQ(labels(), (QStringList{"Lookups=Encrypted", "Names looked up=12,345", "Blocked by the DNS service=7"}));
    state.dns.failures = 1;
    EXPECT_EQ(labels().last(), QStringLiteral("Fell back to system DNS=1"));
}

TEST_F(HalvonDNSViewTest, SystemResolverShowsNeitherSummaryNorTrustedNetworks)
{
    // A trusted network is stored beforehand, so the section can be hidden only because of the
    // system resolver and not because there is nothing to list.
    HalvonSettings h = model->halvon();
    h.trustedNetworks = {"Home"};
    model->setHalvon(h);
    open();
    EXPECT_EQ(find<QComboBox>(page.get(), QStringLiteral("provider"))->currentData().toString(), QStringLiteral("system"));
    EXPECT_FALSE(shown(page.get(), QStringLiteral("summary")));
    EXPECT_FALSE(shown(page.get(), QStringLiteral("customURL")));
    EXPECT_FALSE(shown(page.get(), QStringLiteral("trustedSection")));
    EXPECT_TRUE(shown(page.get(), QStringLiteral("undecryptedSection")));
    EXPECT_FALSE(shown(page.get(), QStringLiteral("countersSection")));
    // A default state with all its counters untouched is enough: the section waits for any engine
    // state, not for figures.
    EngineState state;
    engineState(state);
    settle();
    EXPECT_TRUE(shown(page.get(), QStringLiteral("countersSection")));
}

TEST_F(HalvonDNSViewTest, CustomAndUnknownServices)
{
    open();
    auto* picker = find<QComboBox>(page.get(), QStringLiteral("provider"));
    // Emits the signal that stands for a user's choice. Setting the index from code would not emit
    // activated.
    picker->activated(picker->findData(QStringLiteral("custom")));
    EXPECT_EQ(model->halvon().dnsProviderID, "custom");
    settle();
    EXPECT_TRUE(shown(page.get(), QStringLiteral("summary")));
    auto* field = find<QLineEdit>(page.get(), QStringLiteral("customURL"));
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->text(), QString());
    EXPECT_EQ(field->placeholderText(), QStringLiteral("https://dns.example.com/dns-query"));
    // An address that is no https:// address with a host is refused with a
    // message and kept in the field for mending; nothing is stored.
    auto* message = find<QLabel>(page.get(), QStringLiteral("customMessage"));
    EXPECT_FALSE(message->isVisible());
    // These fail for a wrong scheme, a missing host, a missing scheme and an upper-case scheme.
    // The last shows that the scheme is compared with case, unlike on the allowlist page.
    const char* refused[] = {"http://bad", "https://", "dns.example.com/dns-query", "HTTPS://dns.example"};
    for (const char* address : refused) {
        field->setFocus();
        // Refused text stays in the field, so it has to be selected for the next address to
        // replace it and not be added to it.
        field->selectAll();
        QTest::keyClicks(field, QString::fromLatin1(address));
        QTest::keyClick(field, Qt::Key_Return);
        settle();
        EXPECT_EQ(model->halvon().dnsCustomURL, "") << address;
        EXPECT_EQ(field->text(), QString::fromLatin1(address));
        EXPECT_TRUE(message->isVisible()) << address;
        EXPECT_EQ(message->text(), QStringLiteral("Enter the https:// address of a DNS-over-HTTPS service, such as "
                                                  "https://dns.example.com/dns-query."));
    }
    // A poll's redraw leaves the refused text alone.
    notifyEngine();
    settle();
    EXPECT_EQ(field->text(), QStringLiteral("HTTPS://dns.example"));
    field->selectAll();
    // Spaces at both ends are trimmed before storing, and the field then shows the stored form.
    QTest::keyClicks(field, QStringLiteral("  https://dns.example/dns-query "));
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_EQ(model->halvon().dnsCustomURL, "https://dns.example/dns-query");
    EXPECT_FALSE(message->isVisible());
    EXPECT_EQ(field->text(), QStringLiteral("https://dns.example/dns-query"));

    // An id that is not among the services selects nothing in the picker, and the summary falls
    // back to that of the first provider. It still counts as something other than the system
    // resolver, so the trusted section stays.
    provider("retired-service");
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(text(page.get(), QStringLiteral("summary")), QString::fromStdString(DNSProvider::all().front().summary));
    EXPECT_FALSE(shown(page.get(), QStringLiteral("customURL")));
    EXPECT_TRUE(shown(page.get(), QStringLiteral("trustedSection")));
}

TEST_F(HalvonDNSViewTest, TrustingAndRemovingTheCurrentNetwork)
{
    // Status 3 is the value with which the table of cases above offers the trust button; the name
    // is the network to be trusted.
    wifi->undetermined = false;
    wifi->status = 3;
    wifi->name = QStringLiteral("Café");
    // Needed because the trusted section, with its switch and button, is hidden for the system
    // resolver.
    provider(DNSProvider::all().front().id);
    open();
    EXPECT_FALSE(shown(page.get(), QStringLiteral("networks")));
    find<QCheckBox>(page.get(), QStringLiteral("onlyUntrusted"))->click();
    EXPECT_TRUE(model->halvon().dnsOnlyUntrusted);
    settle();
    auto* trust = find<QPushButton>(page.get(), QStringLiteral("trustCurrent"));
    EXPECT_TRUE(trust->isVisible());
    EXPECT_EQ(trust->text(), QStringLiteral("Trust “Café”"));
    EXPECT_TRUE(footer().startsWith(QStringLiteral("Not on a trusted network:")));

    // Trusting stores the name, which swaps the button for the connected note and turns the footer
    // round. Removing it further down reverses this and the button returns.
    trust->click();
    settle();
    EXPECT_EQ(model->halvon().trustedNetworks, std::vector<std::string>{"Café"});
    EXPECT_FALSE(trust->isVisible());
    EXPECT_TRUE(shown(page.get(), QStringLiteral("connected")));
    EXPECT_TRUE(footer().startsWith(QStringLiteral("On a trusted network:")));

    find<QPushButton>(find<QWidget>(page.get(), QStringLiteral("networks")), QStringLiteral("remove"))->click();
    settle();
    EXPECT_TRUE(model->halvon().trustedNetworks.empty());
    EXPECT_TRUE(trust->isVisible());

    // Off the Wi-Fi with the permission granted.
    wifi->name.reset();
    // Has the model take up the changed Wi-Fi state. With no name there is nothing to trust, so
    // the note replaces the button.
    model->refreshCurrentNetwork();
    settle();
    EXPECT_TRUE(shown(page.get(), QStringLiteral("notOnWiFi")));
    EXPECT_FALSE(trust->isVisible());
}
