/*
 * Builds the widgets of the DNS page once, in the constructor, and from then on updates them from
 * the model in refresh(). What the user does goes to the model, and the page shows what it reads
 * back from there rather than what was clicked. Which rows appear is decided by static functions
 * over a Snapshot, a plain copy of the model's values, so these decisions touch neither widgets
 * nor the model. The custom address is the exception to the plain read-back: m_customEdited marks
 * typed text that the model has not accepted, and refresh() leaves such text alone.
 */
#include "app/ui/settings/HalvonDNSView.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/Palette.h"
#include "app/ui/common/Symbols.h"
#include "app/ui/common/TextStyle.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/settings/SettingsForm.h"
#include "app/ui/settings/SettingsTone.h"
#include "core/DNSProvider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>

namespace ovelix {

namespace {

// Two of the values listed at Snapshot::authorization. These are the ones that bring up no
// permission warning; 1, 2 and 4 do.
constexpr int kAuthorizedAlways = 3;
constexpr int kNotDetermined = 0;

// Exact comparison of the UTF-8 bytes, case included: with "Home" stored, "home" does not count as
// trusted. An empty list matches nothing.
bool isTrusted(const HalvonDNSView::Snapshot& s, const QString& name)
{
    const std::string key = name.toStdString();
    return std::find(s.trustedNetworks.begin(), s.trustedNetworks.end(), key) != s.trustedNetworks.end();
}

} // namespace

HalvonDNSView::HalvonDNSView(HalvonModel& model, QWidget* parent)
    : SettingsPage(model, QStringLiteral("HalvonDNSView"), parent)
{
    SettingsForm* f = form();
    FormSection* service = f->addSection(
        QStringLiteral("serviceSection"), {},
        tr("Ovelix looks up site addresses for everything it filters. Choosing a service here encrypts those lookups "
           "and adds that service's own blocking on top of your filters. The service sees the names of the sites you "
           "visit."));
    auto* pickerRow = new QWidget;
    auto* pickerLayout = new QHBoxLayout(pickerRow);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->addWidget(new QLabel(tr("DNS service"), pickerRow));
    pickerLayout->addStretch(1);
    m_provider = new QComboBox(pickerRow);
    m_provider->setObjectName(QStringLiteral("provider"));
    // Each item carries the provider id as its data. The id is what gets stored and what refresh()
    // searches for, so the visible names can be translated or changed freely. "system" must stay
    // spelled as in showsTrustedNetworks() and refresh().
    m_provider->addItem(tr("System default (not encrypted)"), QStringLiteral("system"));
    for (const DNSProvider& p : DNSProvider::all())
        m_provider->addItem(QString::fromStdString(p.name), QString::fromStdString(p.id));
    pickerLayout->addWidget(m_provider);
    service->addRow(pickerRow);
    m_summary = makeLabel(QString(), styleFont(TextStyle::footnote), QStringLiteral("summary"));
    m_summary->setWordWrap(true);
    setTextColor(m_summary, secondaryColor());
    service->addRow(m_summary);
    m_customURL = new QLineEdit;
    m_customURL->setObjectName(QStringLiteral("customURL"));
    m_customURL->setPlaceholderText(QStringLiteral("https://dns.example.com/dns-query"));
    service->addRow(m_customURL);
    m_customMessage = makeLabel(QString(), styleFont(TextStyle::footnote), QStringLiteral("customMessage"));
    m_customMessage->setWordWrap(true);
    setTextColor(m_customMessage, toneColor(Tone::red));
    m_customMessage->hide();
    service->addRow(m_customMessage);
    // activated is emitted when the user picks an item, not when refresh() sets the index, so
    // showing a stored choice does not write it back.
    connect(m_provider, &QComboBox::activated, this, [this](int index) {
        const std::string id = m_provider->itemData(index).toString().toStdString();
        // Here and in the other handlers this-> is needed, because the constructor's parameter
        // named model hides the method of that name.
        this->model().editHalvon([&](HalvonSettings& h) { h.dnsProviderID = id; });
    });
    // Stored when the user is done with the field (Return or leaving it), and
    // only when it is a usable address; the text stays for mending otherwise.
    connect(m_customURL, &QLineEdit::editingFinished, this, [this] { submitCustomURL(); });
    // textEdited reports typing but not setText(), so the flag stays false when refresh() fills in
    // the stored address.
    connect(m_customURL, &QLineEdit::textEdited, this, [this] { m_customEdited = true; });

    m_trusted = f->addSection(QStringLiteral("trustedSection"), tr("Trusted Networks"));
    m_onlyUntrusted = makeSwitch(tr("Only on untrusted networks"), QStringLiteral("onlyUntrusted"));
    m_trusted->addRow(m_onlyUntrusted);
    connect(m_onlyUntrusted, &QCheckBox::toggled, this, [this](bool on) { this->model().setDNSOnlyUntrusted(on); });
    auto* warningRow = new QWidget;
    {
        auto* layout = new QHBoxLayout(warningRow);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* symbol = makeSymbol(QStringLiteral("location.slash"), 16, Palette::orange(),
                                  QStringLiteral("warningSymbol"), warningRow);
        auto* text = makeLabel(tr("Ovelix cannot read the Wi-Fi network's name from NetworkManager. Until then, "
                                  "encrypted DNS stays on everywhere."),
                               styleFont(TextStyle::callout), QStringLiteral("warningText"), warningRow);
        text->setWordWrap(true);
        setTextColor(text, Palette::orange());
        layout->addWidget(symbol, 0, Qt::AlignTop);
        layout->addWidget(text, 1);
    }
    warningRow->setObjectName(QStringLiteral("permissionWarning"));
    m_warning = warningRow;
    m_trusted->addRow(warningRow);
    m_networks = makeRowList(QStringLiteral("networks"));
    m_trusted->addRow(m_networks);
    // Created without a title, since the title contains the current network's name; refresh()
    // supplies it.
    m_trustCurrent = new QPushButton;
    m_trustCurrent->setObjectName(QStringLiteral("trustCurrent"));
    connect(m_trustCurrent, &QPushButton::clicked, this, [this] { this->model().trustCurrentNetwork(); });
    // refresh() hides this whole row through the button's parentWidget(), so the button has to
    // remain a direct child of it. Hiding the button alone would leave an empty row.
    auto* trustRow = new QWidget;
    trustRow->setObjectName(QStringLiteral("trustCurrentRow"));
    auto* trustLayout = new QHBoxLayout(trustRow);
    trustLayout->setContentsMargins(0, 0, 0, 0);
    trustLayout->addWidget(m_trustCurrent);
    trustLayout->addStretch(1);
    m_trusted->addRow(trustRow);
    m_notOnWiFi = makeLabel(tr("Not on Wi-Fi right now."), styleFont(TextStyle::callout), QStringLiteral("notOnWiFi"));
    setTextColor(m_notOnWiFi, secondaryColor());
    m_trusted->addRow(m_notOnWiFi);

    FormSection* undecrypted = f->addSection(
        QStringLiteral("undecryptedSection"), {},
        tr("Applies your ad and tracker lists by site name to connections Ovelix does not look inside, such as apps "
           "on the Never Decrypt list or when HTTPS filtering is off."));
    m_blockUndecrypted = makeSwitch(tr("Block listed sites even when a connection is not decrypted"),
                                    QStringLiteral("blockUndecrypted"));
    undecrypted->addRow(m_blockUndecrypted);
    connect(m_blockUndecrypted, &QCheckBox::toggled, this,
            [this](bool on) { this->model().editHalvon([on](HalvonSettings& h) { h.blockUndecrypted = on; }); });

    m_counters = f->addSection(QStringLiteral("countersSection"), tr("This Session"));
    m_counterRows = makeRowList(QStringLiteral("counters"));
    m_counters->addRow(m_counterRows);
    f->addStretch();
    // Has to come last: refresh() uses the widgets created above, and several of the pointers have
    // no initial value before that.
    refresh();
}

// True for every id except "system", so "custom" counts as a service too. The warning, the Trust
// button and the "Not on Wi-Fi" line all depend on this check.
bool HalvonDNSView::showsTrustedNetworks(const Snapshot& s)
{
    return s.providerID != "system";
}

// Undetermined authorization (0) gives no warning, since nothing has been refused yet. For
// example, with a service chosen and onlyUntrusted set, 2 shows the warning while 0 and 3 do not.
bool HalvonDNSView::showsPermissionWarning(const Snapshot& s)
{
    return showsTrustedNetworks(s) && s.onlyUntrusted && s.authorization != kAuthorizedAlways
        && s.authorization != kNotDetermined;
}

// Offers the button only for a network that is known by name and not yet trusted. With "Home"
// trusted and "Cafe" current, the title is Trust “Cafe”; once "Cafe" is trusted as well, the
// result is empty and the row disappears.
std::optional<QString> HalvonDNSView::trustButtonTitle(const Snapshot& s)
{
    if (!showsTrustedNetworks(s) || !s.onlyUntrusted || !s.currentNetwork || isTrusted(s, *s.currentNetwork))
        return std::nullopt;
    return tr("Trust “") + *s.currentNetwork + tr("”");
}

// A missing network name means "not on Wi-Fi" only if names may be read at all, hence the test for
// kAuthorizedAlways. This also keeps the line from appearing together with the permission warning.
bool HalvonDNSView::showsNotOnWiFi(const Snapshot& s)
{
    return showsTrustedNetworks(s) && s.onlyUntrusted && !s.currentNetwork && s.authorization == kAuthorizedAlways;
}

// onlyUntrusted is tested first because being on a trusted network makes no difference while that
// switch is off. The footer then explains the switch instead of the current state.
QString HalvonDNSView::trustedNetworksFooter(const Snapshot& s)
{
    if (!s.onlyUntrusted)
        return tr("Turn on to use the DNS service only on public and unknown Wi-Fi, and your normal DNS at home or at "
                  "work.");
    if (s.onTrustedNetwork)
        return tr("On a trusted network: lookups use the system's DNS. Away from your trusted networks the DNS service "
                  "turns on by itself.");
    return tr("Not on a trusted network: lookups are encrypted. On your trusted networks the system's DNS is used.");
}

// Without encryption there is a single row and the other counters are left out. With encryption,
// 1200 queries, 30 blocked and no failures, there are four rows less the fallback one, which needs
// at least one failure: Lookups, Names looked up and Blocked.
std::vector<std::pair<QString, QString>> HalvonDNSView::counterRows(const EngineState& state, const QLocale& locale)
{
    std::vector<std::pair<QString, QString>> rows;
    rows.emplace_back(tr("Lookups"), state.dns.encrypted ? tr("Encrypted") : tr("System resolver"));
    if (!state.dns.encrypted)
        return rows;
    rows.emplace_back(tr("Names looked up"), locale.toString(state.dns.queries));
    rows.emplace_back(tr("Blocked by the DNS service"), locale.toString(state.dns.blocked));
    if (state.dns.failures >= 1)
        rows.emplace_back(tr("Fell back to system DNS"), locale.toString(state.dns.failures));
    return rows;
}

HalvonDNSView::Snapshot HalvonDNSView::snapshot() const
{
    HalvonModel& m = model();
    const HalvonSettings& h = m.halvon();
    // The values are matched to the fields by position, so their order must follow the declaration
    // of Snapshot. The two flags are both bool, and swapping them would still compile.
    return Snapshot{h.dnsProviderID,         h.dnsOnlyUntrusted,       h.trustedNetworks,
                    m.currentNetwork(),      m.isOnTrustedNetwork(),   m.wifi().authorization()};
}

void HalvonDNSView::submitCustomURL()
{
    // editingFinished also arrives when the field merely loses focus. Without this check, passing
    // through the field would submit the stored address again.
    if (!m_customEdited)
        return;
    const std::optional<QString> message = model().setCustomDNSAddress(m_customURL->text());
    m_customMessage->setText(message.value_or(QString()));
    // A message means refusal, so the flag stays set and refresh() keeps the text for correction.
    // On acceptance the flag is cleared before refresh(), which can then replace the typed text
    // with the address as stored.
    m_customEdited = message.has_value();
    refresh();
}

void HalvonDNSView::refresh()
{
    HalvonModel& m = model();
    const HalvonSettings& h = m.halvon();
    const Snapshot s = snapshot();
    {
        const QSignalBlocker block(m_provider);
        // findData() returns -1 for an id that is not in the list, and the box then shows no
        // selection.
        m_provider->setCurrentIndex(m_provider->findData(QString::fromStdString(h.dnsProviderID)));
    }
    const bool system = h.dnsProviderID == "system";
    m_summary->setVisible(!system);
    m_summary->setText(QString::fromStdString(DNSProvider::providerForID(h.dnsProviderID).summary));
    m_customURL->setVisible(h.dnsProviderID == "custom");
    // isVisibleTo(this) tells whether the field would show once the page does. isVisible() would
    // be false while the page itself is hidden, and a pending message would be lost from view.
    // Choosing another service hides the message along with the field.
    m_customMessage->setVisible(m_customURL->isVisibleTo(this) && m_customMessage->text().size() > 0);
    // Text the user is still typing, or mending after a refusal, stays.
    if (!m_customEdited && m_customURL->text() != QString::fromStdString(h.dnsCustomURL))
        m_customURL->setText(QString::fromStdString(h.dnsCustomURL));

    m_trusted->setVisible(showsTrustedNetworks(s));
    setChecked(m_onlyUntrusted, s.onlyUntrusted);
    m_warning->setVisible(showsPermissionWarning(s));
    m_networks->setVisible(s.onlyUntrusted);
    const auto trust = trustButtonTitle(s);
    m_trustCurrent->parentWidget()->setVisible(trust.has_value());
    m_trustCurrent->setText(trust.value_or(QString()));
    m_notOnWiFi->setVisible(showsNotOnWiFi(s));
    m_trusted->setFooter(trustedNetworksFooter(s));

    // The key holds what the network rows depend on: the trusted names in order, then the current
    // network, which decides where the Connected badge goes. Moving from "Home" to "Office" turns
    // Home, Office, Home into Home, Office, Office, and the rows are rebuilt.
    QStringList key;
    for (const auto& name : s.trustedNetworks)
        key << QString::fromStdString(name);
    // The control character stands for "no network", so that this case differs from a network
    // whose name is empty.
    key << s.currentNetwork.value_or(QStringLiteral("\x01"));
    // Rows are rebuilt only on a changed key. Other refreshes, such as the one after submitting an
    // address, leave the existing rows and their buttons in place.
    if (m_networks->property("key").toStringList() != key || !m_networks->property("built").toBool()) {
        m_networks->setProperty("key", key);
        m_networks->setProperty("built", true);
        clearRowList(m_networks);
        for (const auto& stored : s.trustedNetworks) {
            const QString name = QString::fromStdString(stored);
            auto* row = new QWidget;
            row->setObjectName(QStringLiteral("network"));
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(makeSymbol(QStringLiteral("wifi"), 16, secondaryColor(), QStringLiteral("symbol"), row));
            auto* label = new QLabel(name, row);
            label->setObjectName(QStringLiteral("name"));
            // A network's name is arbitrary text; with automatic format detection, a name
            // containing tags would be rendered as markup.
            label->setTextFormat(Qt::PlainText);
            layout->addWidget(label);
            if (s.currentNetwork && *s.currentNetwork == name) {
                auto* badge = makeLabel(tr("Connected"), styleFont(TextStyle::caption, QFont::DemiBold),
                                        QStringLiteral("connected"), row);
                const QColor green = Palette::green();
                badge->setStyleSheet(QStringLiteral("color: %1; background: rgba(%2, %3, %4, 38);"
                                                    " border-radius: 7px; padding: 1px 6px;")
                                         .arg(green.name())
                                         .arg(green.red())
                                         .arg(green.green())
                                         .arg(green.blue()));
                layout->addWidget(badge);
            }
            layout->addStretch(1);
            auto* remove = new QPushButton(tr("Remove"), row);
            remove->setObjectName(QStringLiteral("remove"));
            remove->setFlat(true);
            // The name is captured by value because the handler runs long after this loop, when
            // the snapshot no longer exists.
            connect(remove, &QPushButton::clicked, this, [this, name] { this->model().removeTrustedNetwork(name); });
            layout->addWidget(remove);
            addToRowList(m_networks, row);
        }
    }

    setChecked(m_blockUndecrypted, h.blockUndecrypted);

    const EngineState* state = m.engine().state();
    // Without an engine state the section is hidden, and the rows are still cleared so that no old
    // figures remain in it.
    m_counters->setVisible(state != nullptr);
    clearRowList(m_counterRows);
    if (state) {
        for (const auto& [label, value] : counterRows(*state, QLocale())) {
            auto* valueLabel = new QLabel(value);
            valueLabel->setObjectName(QStringLiteral("value"));
            addToRowList(m_counterRows, makeLabelledValue(label, valueLabel, QStringLiteral("counter")));
        }
    }
}

} // namespace ovelix
