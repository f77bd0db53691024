/*
 * Builds the page that lists the allowlisted hosts, one row each with a remove button, below a
 * field that adds more. Adding and removing both go to the model, and the rows follow when
 * refresh() reads its settings again. The rows are rebuilt only when the host list differs from
 * the one stored on their container.
 */
#include "app/ui/settings/HalvonAllowlistView.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/settings/EntryField.h"
#include "app/ui/settings/SettingsForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include <algorithm>

namespace ovelix {

HalvonAllowlistView::HalvonAllowlistView(HalvonModel& model, QWidget* parent)
    : SettingsPage(model, QStringLiteral("HalvonAllowlistView"), parent)
{
    FormSection* add = form()->addSection(QStringLiteral("addSection"), {},
                                          tr("Ovelix does not block or change anything on these sites or their "
                                             "subdomains."));
    m_entry = new EntryField(QStringLiteral("example.com"), tr("Add"),
                             [this](const QString& text) { return this->model().addAllowlistEntry(text); });
    m_entry->setObjectName(QStringLiteral("newSite"));
    add->addRow(m_entry);
    m_sites = form()->addSection(QStringLiteral("sitesSection"), tr("Allowed Sites"));
    m_rows = makeRowList(QStringLiteral("sites"));
    m_sites->addRow(m_rows);
    form()->addStretch();
    refresh();
}

void HalvonAllowlistView::removeSite(const QString& host)
{
    const std::string target = host.toStdString();
    // Drops each entry equal to the host, so duplicates go together; with no match the list stays
    // as it was.
    model().editSettings([&](AppSettings& s) { std::erase(s.allowlist, target); });
}

void HalvonAllowlistView::refresh()
{
    QStringList hosts;
    for (const auto& host : model().settings().allowlist)
        hosts.append(QString::fromStdString(host));
    m_sites->setVisible(!hosts.isEmpty());
    // A container that was never filled has no hosts property, which reads as an empty list and
    // would equal an empty allowlist; built tells the two apart.
    if (m_rows->property("hosts").toStringList() == hosts && m_rows->property("built").toBool())
        return;
    m_rows->setProperty("hosts", hosts);
    m_rows->setProperty("built", true);
    clearRowList(m_rows);
    for (const QString& host : hosts) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("site"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(host, row);
        label->setObjectName(QStringLiteral("host"));
        // A host with markup characters in it is shown literally rather than taken for rich text.
        label->setTextFormat(Qt::PlainText);
        auto* remove = makeSymbolButton(QStringLiteral("minus.circle"), tr("Remove ") + host, QStringLiteral("remove"),
                                        row);
        layout->addWidget(label);
        layout->addStretch(1);
        layout->addWidget(remove);
        connect(remove, &QToolButton::clicked, this, [this, host] { removeSite(host); });
        addToRowList(m_rows, row);
    }
}

} // namespace ovelix
