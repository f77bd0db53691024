/*
 * Shows the extension's state as one row and sends the user's clicks on to the model. The click
 * handlers call HalvonModel or its ExtensionControl and leave the labels and buttons alone.
 * Changes come back through HalvonModel::changed, which requests a queued refresh, and refresh()
 * then rereads installation, connection, choice, progress and error together. The row keeps no
 * copy of that state, so a new control needs its wiring in the constructor and its display rule in
 * refresh().
 */
#include "app/ui/settings/NetworkExtensionRow.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/QueuedRefresh.h"
#include "app/ui/common/Symbols.h"
#include "app/ui/common/TextStyle.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/settings/SettingsForm.h"
#include "app/ui/settings/SettingsTone.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace ovelix {

using Installation = ExtensionControl::Installation;

// The model is held by reference and must outlive the row. The queued refresh is created before
// the widgets its callback touches, so refresh() must not run until the body below has made them
// all.
NetworkExtensionRow::NetworkExtensionRow(HalvonModel& model, QWidget* parent)
    : QWidget(parent), m_model(model), m_refresh(new QueuedRefresh([this] { refresh(); }, this))
{
    setObjectName(QStringLiteral("NetworkExtensionRow"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(tr("Capture traffic with the transparent-proxy daemon"), this);
    title->setObjectName(QStringLiteral("title"));
    m_status = makeLabel(QString(), styleFont(TextStyle::caption), QStringLiteral("status"), this);
    m_status->setWordWrap(true);
    setTextColor(m_status, secondaryColor());
    texts->addWidget(title);
    texts->addWidget(m_status);
    row->addLayout(texts, 1);
    m_busy = new QProgressBar(this);
    m_busy->setObjectName(QStringLiteral("busy"));
    // An equal minimum and maximum of 0 makes the bar indeterminate: it shows that work is going
    // on, not how much is done.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(36, 8);
    row->addWidget(m_busy);
    m_install = new QPushButton(tr("Install…"), this);
    m_install->setObjectName(QStringLiteral("install"));
    m_approve = new QPushButton(tr("Open Desktop Settings…"), this);
    m_approve->setObjectName(QStringLiteral("openSettings"));
    m_approve->setDefault(true);
    // The switch has no title of its own because the row's title stands beside it, so the
    // accessible name below is what a screen reader has to announce.
    m_use = makeSwitch(QString(), QStringLiteral("useNetworkExtension"), this);
    m_use->setAccessibleName(tr("Transparent-proxy daemon"));
    m_remove = new QPushButton(tr("Remove"), this);
    m_remove->setObjectName(QStringLiteral("remove"));
    for (QWidget* control : {static_cast<QWidget*>(m_install), static_cast<QWidget*>(m_approve),
                             static_cast<QWidget*>(m_use), static_cast<QWidget*>(m_remove)})
        row->addWidget(control);
    column->addLayout(row);

    // Symbol and text share one container, so refresh() can hide the whole error line with a
    // single call.
    m_error = new QWidget(this);
    m_error->setObjectName(QStringLiteral("error"));
    auto* errorLayout = new QHBoxLayout(m_error);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->addWidget(makeSymbol(QStringLiteral("exclamationmark.triangle"), 14, toneColor(Tone::orange),
                                      QStringLiteral("errorSymbol"), m_error));
    m_errorText = makeLabel(QString(), styleFont(TextStyle::caption), QStringLiteral("errorText"), m_error);
    m_errorText->setWordWrap(true);
    setTextColor(m_errorText, toneColor(Tone::orange));
    errorLayout->addWidget(m_errorText, 1);
    column->addWidget(m_error);

    connect(m_install, &QPushButton::clicked, this, [this] { m_model.networkExtension().activate(); });
    connect(m_approve, &QPushButton::clicked, this, [this] { m_model.networkExtension().openApprovalSettings(); });
    connect(m_remove, &QPushButton::clicked, this, [this] { m_model.networkExtension().deactivate(); });
    // toggled also fires when code changes the box, unlike clicked. That is why refresh() sets it
    // with signals blocked; otherwise showing the stored choice would write it back to the model.
    connect(m_use, &QCheckBox::toggled, this, [this](bool on) { m_model.setUseNetworkExtension(on); });
    connect(&model, &HalvonModel::changed, m_refresh, &QueuedRefresh::request);
    // Fills the row directly, so it is right before the first change signal arrives.
    refresh();
}

// Installation decides first, and connected and chosen count only once it is installed:
// awaitingApproval with connected true still asks for approval. Among the installed texts
// connected wins over chosen, so connected true with chosen false reads "In use". The switch has
// no default, so a new enumerator without a case would get the installed texts.
QString NetworkExtensionRow::statusText(Installation installation, bool connected, bool chosen)
{
    switch (installation) {
    case Installation::unknown:
    case Installation::notInstalled:
        return tr("Captures connections from every app, including ones that ignore the proxy setting.");
    case Installation::awaitingApproval:
        return tr("One step left: in your desktop's settings, allow the Ovelix Halvon transparent-proxy daemon. "
                  "This page updates by itself.");
    case Installation::installed:
        break;
    }
    if (connected)
        return tr("In use. Also covers apps that ignore the desktop's proxy settings.");
    if (chosen)
        return tr("Chosen. Starts when protection is on.");
    return tr("Installed. Covers apps that ignore the desktop's proxy settings.");
}

void NetworkExtensionRow::flush()
{
    m_refresh->flush();
}

void NetworkExtensionRow::refresh()
{
    ExtensionControl& extension = m_model.networkExtension();
    const Installation installation = extension.installation();
    const bool chosen = m_model.halvon().useNetworkExtension;
    m_status->setText(statusText(installation, extension.isConnected(), chosen));
    m_busy->setVisible(extension.isBusy());
    // An unknown state counts as not installed, as in statusText(), so Install is offered then
    // too. Each of the four states shows one group: Install, the approval button, or the switch
    // together with Remove.
    const bool offersInstall = installation == Installation::unknown || installation == Installation::notInstalled;
    m_install->setVisible(offersInstall);
    m_approve->setVisible(installation == Installation::awaitingApproval);
    m_use->setVisible(installation == Installation::installed);
    m_remove->setVisible(installation == Installation::installed);
    // The choice is set even while the switch is hidden, so it is already correct when
    // installation makes it visible.
    setChecked(m_use, chosen);
    // The error does not depend on the installation state and can appear beside any of the
    // controls. Without one, the text is cleared as well as hidden.
    const auto error = extension.lastError();
    m_error->setVisible(error.has_value());
    m_errorText->setText(error.value_or(QString()));
}

} // namespace ovelix
