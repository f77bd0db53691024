/*
 * Lays out a settings form once, in the constructor, and from then on copies model and engine
 * state into the same widgets through refresh(). Input travels the other way: the switch, the
 * trust button, the entry field and the remove buttons call the model and leave the widgets alone,
 * so a change shows when refresh() next runs. The engine state is a pointer that may be null, and
 * each reader here has an answer for that case. The two host lists keep the hosts they were built
 * from in a "hosts" property, which tells refresh() whether the rows need rebuilding.
 */
#include "app/ui/settings/HalvonHTTPSView.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/Symbols.h"
#include "app/ui/common/TextStyle.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/settings/EntryField.h"
#include "app/ui/settings/SettingsForm.h"
#include "app/ui/settings/SettingsTone.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ovelix {

namespace {

// Reads each string as UTF-8 and keeps order and duplicates, so two results compare equal exactly
// when the stored lists show the same hosts in the same order.
QStringList toQStringList(const std::vector<std::string>& items)
{
    QStringList out;
    for (const auto& item : items)
        out.append(QString::fromStdString(item));
    return out;
}

} // namespace

// Creates the widgets with empty or neutral contents and lets the closing refresh() fill them.
// That call has to stay last, because refresh() uses the members assigned here without checking
// them.
HalvonHTTPSView::HalvonHTTPSView(HalvonModel& model, QWidget* parent)
    : SettingsPage(model, QStringLiteral("HalvonHTTPSView"), parent)
{
    SettingsForm* f = form();

    FormSection* filtering = f->addSection(
        QStringLiteral("filteringSection"), {},
        tr("Most sites use HTTPS. To block ads inside them, Ovelix decrypts the connection on this computer, filters "
           "it, and re-encrypts it with its own certificate. Nothing is sent anywhere else. With this off, Ovelix can "
           "only see which sites are contacted, not what is on the page."));
    m_filtering = makeSwitch(tr("Filter secure (HTTPS) connections"), QStringLiteral("httpsFiltering"));
    filtering->addRow(m_filtering);
    // toggled fires for changes made by code as well as by the user, so calling setChecked()
    // directly on the box would also write to the settings. The handlers spell out this->model()
    // because the constructor's parameter hides the function of that name.
    connect(m_filtering, &QCheckBox::toggled, this,
            [this](bool on) { this->model().editHalvon([on](HalvonSettings& h) { h.httpsFiltering = on; }); });

    FormSection* certificate = f->addSection(
        QStringLiteral("certificateSection"), tr("Certificate"),
        tr("This certificate was created on this computer and its private key never leaves it. It goes into your "
           "own certificate databases, with no password to type. Chrome, Chromium and the browsers built on them "
           "use it straight away, and so do Firefox and Thunderbird, in every profile."));
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("certificateRow"));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    m_symbol = makeSymbol(QStringLiteral("seal"), 22, secondaryColor(), QStringLiteral("certificateSymbol"), row);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_name = makeLabel(QString(), styleFont(TextStyle::body), QStringLiteral("certificateName"), row);
    m_status = makeLabel(QString(), styleFont(TextStyle::caption), QStringLiteral("certificateStatus"), row);
    setTextColor(m_status, secondaryColor());
    texts->addWidget(m_name);
    texts->addWidget(m_status);
    m_trust = new QPushButton(row);
    m_trust->setObjectName(QStringLiteral("trustButton"));
    rowLayout->addWidget(m_symbol);
    rowLayout->addLayout(texts);
    rowLayout->addStretch(1);
    rowLayout->addWidget(m_trust);
    certificate->addRow(row);
    // One button serves both directions. Trust is asked for at the click, not remembered from the
    // last refresh(), so the action follows the model's present answer.
    connect(m_trust, &QPushButton::clicked, this, [this] {
        if (this->model().certificateTrusted())
            this->model().removeCertificateTrust();
        else
            this->model().trustCertificate();
    });
    m_fingerprint = new QLabel;
    m_fingerprint->setFont(monoFont(TextStyle::caption2));
    m_fingerprint->setObjectName(QStringLiteral("fingerprint"));
    m_fingerprint->setWordWrap(true);
    m_fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Caps the label at two lines of text plus two pixels: a line spacing of 14 gives 30. The font
    // must already be set, since the metrics are those of the label's current font.
    m_fingerprint->setMaximumHeight(2 * m_fingerprint->fontMetrics().lineSpacing() + 2);
    m_fingerprintRow = makeLabelledValue(tr("SHA-256"), m_fingerprint, QStringLiteral("fingerprintRow"));
    certificate->addRow(m_fingerprintRow);

    m_neverDecrypt = f->addSection(QStringLiteral("neverDecryptSection"), tr("Never Decrypt"),
                                   tr("Connections to these sites and their subdomains pass through untouched. Add "
                                      "your bank or anything else you would rather Ovelix never look inside."));
    // The page passes the typed text on unchanged and returns the model's answer to the entry
    // field; it does no checking of its own.
    m_entry = new EntryField(QStringLiteral("yourbank.example.com"), tr("Add"),
                             [this](const QString& text) { return this->model().addHTTPSExclusion(text); });
    m_entry->setObjectName(QStringLiteral("newHost"));
    m_neverDecrypt->addRow(m_entry);
    m_exclusions = makeRowList(QStringLiteral("exclusions"));
    m_neverDecrypt->addRow(m_exclusions);

    m_skipped = f->addSection(QStringLiteral("skippedSection"), tr("Skipped Automatically"),
                              tr("These sites, or the apps connecting to them, refused a connection that Ovelix had "
                                 "opened up, so Ovelix stopped decrypting them for a while. Known ad and tracker "
                                 "addresses there are still blocked."));
    m_skippedRows = makeRowList(QStringLiteral("skippedHosts"));
    m_skipped->addRow(m_skippedRows);
    f->addStretch();
    refresh();
}

// Without engine state there is no certificate to read a name from, so a fixed, untranslated name
// stands in and the row is never blank.
QString HalvonHTTPSView::certificateName(const EngineState* state)
{
    return state ? state->ca.commonName : QStringLiteral("Ovelix Personal CA");
}

QString HalvonHTTPSView::trustText(bool trusted)
{
    return trusted ? tr("Trusted on this computer") : tr("Not trusted");
}

void HalvonHTTPSView::removeExclusion(const QString& host)
{
    const std::string target = host.toStdString();
    // The edit captures target by reference, so it has to run before this method returns.
    model().editHalvon([&](HalvonSettings& h) {
        std::erase(h.httpsExclusions, target);
    });
}

// Brings the whole page in line with the model. It may run at any time after construction and any
// number of times, so it reuses the fixed widgets and replaces list rows only when their hosts
// differ.
void HalvonHTTPSView::refresh()
{
    HalvonModel& m = model();
    const EngineState* state = m.engine().state();
    const bool trusted = m.certificateTrusted();
    setChecked(m_filtering, m.halvon().httpsFiltering);

    setSymbol(m_symbol, trusted ? QStringLiteral("checkmark.seal.fill") : QStringLiteral("seal"), 22,
              trusted ? toneColor(Tone::green) : secondaryColor());
    m_name->setText(certificateName(state));
    m_status->setText(trustText(trusted));
    m_trust->setText(trusted ? tr("Remove Trust") : tr("Trust Certificate…"));
    // Trust can be removed without engine state, but granting it needs one. The button is
    // therefore disabled only when the certificate is untrusted and the state is null.
    m_trust->setEnabled(trusted || state != nullptr);
    m_fingerprintRow->setVisible(state != nullptr);
    m_fingerprint->setText(state ? state->ca.fingerprint : QString());

    const QStringList exclusions = toQStringList(m.halvon().httpsExclusions);
    // Leaving an unchanged list alone keeps its rows and buttons, and any keyboard focus on them,
    // across refreshes. A property that was never set reads as an empty list; the layout check
    // also sends a list without rows through the rebuild.
    if (m_exclusions->property("hosts").toStringList() != exclusions || m_exclusions->layout()->count() == 0) {
        m_exclusions->setProperty("hosts", exclusions);
        clearRowList(m_exclusions);
        for (const QString& host : exclusions) {
            auto* row = new QWidget;
            row->setObjectName(QStringLiteral("exclusion"));
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* label = new QLabel(host, row);
            // A QLabel otherwise guesses the format and could render a host containing markup as
            // rich text.
            label->setTextFormat(Qt::PlainText);
            label->setObjectName(QStringLiteral("host"));
            auto* remove = makeSymbolButton(QStringLiteral("minus.circle"), tr("Remove ") + host,
                                            QStringLiteral("remove"), row);
            layout->addWidget(label);
            layout->addStretch(1);
            layout->addWidget(remove);
            // Captures the host by value, because the loop's reference is gone by the time of the
            // click. Removal goes by name, so it does not depend on the row's position.
            connect(remove, &QToolButton::clicked, this, [this, host] { removeExclusion(host); });
            addToRowList(m_exclusions, row);
        }
    }
    m_exclusions->setVisible(!exclusions.isEmpty());

    const bool skipping = state && !state->passthroughHosts.isEmpty();
    m_skipped->setVisible(skipping);
    // A null state counts as an empty list, so rows from an earlier state are cleared as well as
    // hidden.
    const QStringList skipped = skipping ? state->passthroughHosts : QStringList();
    // An unset property equals an empty list, so nothing is built until the first host is skipped.
    if (m_skippedRows->property("hosts").toStringList() != skipped) {
        m_skippedRows->setProperty("hosts", skipped);
        clearRowList(m_skippedRows);
        for (const QString& host : skipped) {
            auto* label = new QLabel(host);
            label->setTextFormat(Qt::PlainText);
            label->setObjectName(QStringLiteral("skippedHost"));
            addToRowList(m_skippedRows, label);
        }
    }
}

} // namespace ovelix
