/*
 * Shows the installed userscripts by joining two sources: the entries in the settings, which say
 * what is installed and enabled, and the engine's state, which reports on scripts by id. The two
 * need not agree, so an entry without a report is shown by its address as still installing.
 * Switches and remove buttons change the settings by script id, and refresh() turns the result
 * into rows. It compares a key of everything visible first and rebuilds the rows only when that
 * differs.
 */
#include "app/ui/settings/HalvonExtensionsView.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/TextStyle.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/settings/EntryField.h"
#include "app/ui/settings/SettingsForm.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ovelix {

namespace {

// Returns null both when there is no engine state and when the state has no report on this script;
// callers treat the two alike. The pointer leads into the state's own container, so use it at once
// and do not keep it.
const EngineState::Userscript* reportOf(const UserscriptEntry& entry, const EngineState* state)
{
    if (!state)
        return nullptr;
    const auto it = state->userscripts.constFind(QString::fromStdString(entry.id));
    return it == state->userscripts.constEnd() ? nullptr : &*it;
}

// Long text must not widen the page: the Ignored policy takes the label's own width out of the
// layout, and the text is cut in the middle at 520 pixels, which keeps both the start and the end
// of an address. The tooltip has the full text, escaped so that tags in it are not rendered.
QLabel* oneLine(const QString& text, const QFont& font, const QString& objectName, QWidget* parent)
{
    auto* label = makeLabel(text, font, objectName, parent);
    label->setMinimumWidth(40);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideMiddle, 520));
    label->setToolTip(text.toHtmlEscaped());
    return label;
}

} // namespace

HalvonExtensionsView::HalvonExtensionsView(HalvonModel& model, QWidget* parent)
    : SettingsPage(model, QStringLiteral("HalvonExtensionsView"), parent)
{
    FormSection* add = form()->addSection(
        QStringLiteral("installSection"), {},
        tr("Userscripts are small programs that change how particular sites look or behave, in the format used by "
           "Tampermonkey and Greasemonkey. Ovelix runs them in every browser. Only install scripts you trust: a "
           "script can read and change the pages it runs on."));
    m_entry = new EntryField(QStringLiteral("https://example.com/script.user.js"), tr("Install"),
                             [this](const QString& text) { return this->model().installUserscript(text); });
    m_entry->setObjectName(QStringLiteral("address"));
    add->addRow(m_entry);
    m_installed = form()->addSection(QStringLiteral("installedSection"), tr("Installed"));
    m_rows = makeRowList(QStringLiteral("scripts"));
    m_installed->addRow(m_rows);
    FormSection* limits = form()->addSection(QStringLiteral("limitsSection"), tr("Limits"));
    auto* note = makeLabel(tr("Script storage is kept per site, and scripts can only make network requests the page "
                              "itself could make."),
                           styleFont(TextStyle::callout), QStringLiteral("limits"));
    note->setWordWrap(true);
    setTextColor(note, secondaryColor());
    limits->addRow(note);
    form()->addStretch();
    refresh();
}

QString HalvonExtensionsView::title(const UserscriptEntry& entry, const EngineState* state)
{
    const auto* report = reportOf(entry, state);
    return report ? report->name : QString::fromStdString(entry.url);
}

// The first matching case wins. An error comes before the version, so a script with both shows the
// error. A report with version "1.4" gives "Version 1.4"; one with neither error nor version falls
// back to the address.
HalvonExtensionsView::Status HalvonExtensionsView::status(const UserscriptEntry& entry, const EngineState* state)
{
    const auto* report = reportOf(entry, state);
    if (!report)
        return {tr("Installing…"), Tone::secondary};
    if (report->error)
        return {tr("Could not install: ") + *report->error, Tone::orange};
    if (!report->version.isEmpty())
        return {tr("Version ") + report->version, Tone::secondary};
    return {QString::fromStdString(entry.url), Tone::secondary};
}

void HalvonExtensionsView::setScriptEnabled(const QString& id, bool on)
{
    const std::string target = id.toStdString();
    const auto& scripts = model().halvon().userscripts;
    // Looked up first so that an id no longer in the list causes no edit of the settings at all.
    if (std::none_of(scripts.begin(), scripts.end(), [&](const UserscriptEntry& e) { return e.id == target; }))
        return; // removed meanwhile
    model().editHalvon([&](HalvonSettings& h) {
        for (auto& e : h.userscripts) {
            if (e.id == target) {
                e.enabled = on;
                break;
            }
        }
    });
}

// Removes every entry with this id; an unknown id leaves the list as it was.
void HalvonExtensionsView::removeScript(const QString& id)
{
    const std::string target = id.toStdString();
    model().editHalvon([&](HalvonSettings& h) {
        std::erase_if(h.userscripts, [&](const UserscriptEntry& e) { return e.id == target; });
    });
}

void HalvonExtensionsView::refresh()
{
    const auto& scripts = model().halvon().userscripts;
    const EngineState* state = model().engine().state();
    m_installed->setVisible(!scripts.empty());

    // Rebuild only when something a row shows changed.
    QStringList key;
    // Five strings per script, covering all that its row displays, plus the id. Anything new shown
    // in a row must be added here, or the row will keep its old value when that changes.
    for (const auto& entry : scripts) {
        const Status s = status(entry, state);
        key << QString::fromStdString(entry.id) << title(entry, state) << s.text << QString::number(int(s.tone))
            << QString::number(entry.enabled);
    }
    // With no scripts the key is empty and equals the property that was never set. The "built"
    // flag tells that first pass apart from a later one.
    if (m_rows->property("key").toStringList() == key && m_rows->property("built").toBool())
        return;
    m_rows->setProperty("key", key);
    m_rows->setProperty("built", true);
    clearRowList(m_rows);
    for (const auto& entry : scripts) {
        // A copy for the handlers below: entry refers into the settings, which may have changed by
        // the time a handler runs.
        const QString id = QString::fromStdString(entry.id);
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("script"));
        row->setProperty("scriptId", id);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* toggle = makeSwitch(QString(), QStringLiteral("enabled"), row);
        // Set before toggled is connected further down, so filling in the stored state is not
        // taken for a click and does not edit the settings.
        toggle->setChecked(entry.enabled);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        const Status s = status(entry, state);
        texts->addWidget(oneLine(title(entry, state), styleFont(TextStyle::body), QStringLiteral("title"), row));
        auto* statusLabel = oneLine(s.text, styleFont(TextStyle::caption), QStringLiteral("status"), row);
        setTextColor(statusLabel, toneColor(s.tone));
        texts->addWidget(statusLabel);
        auto* remove = makeSymbolButton(QStringLiteral("trash"), tr("Remove this script"), QStringLiteral("remove"),
                                        row);
        layout->addWidget(toggle);
        layout->addLayout(texts, 1);
        layout->addWidget(remove);
        connect(toggle, &QCheckBox::toggled, this, [this, id](bool on) { setScriptEnabled(id, on); });
        connect(remove, &QToolButton::clicked, this, [this, id] { removeScript(id); });
        addToRowList(m_rows, row);
    }
}

} // namespace ovelix
