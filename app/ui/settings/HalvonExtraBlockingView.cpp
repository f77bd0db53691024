/*
 * Presents filter lists from the catalog as simple switches: one for all adult lists together and
 * one per regional list. The switches keep no state of their own; handlers change the model's
 * settings, and refresh() reads the set of enabled lists back into the boxes. The language rows
 * are created once in the constructor, and later refreshes only alter their check mark, whether
 * they can be used and their caption.
 */
#include "app/ui/settings/HalvonExtraBlockingView.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/TextStyle.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/settings/SettingsForm.h"
#include "core/FilterCatalog.h"
#include "core/Text.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace ovelix {

HalvonExtraBlockingView::HalvonExtraBlockingView(HalvonModel& model, QWidget* parent)
    : SettingsPage(model, QStringLiteral("HalvonExtraBlockingView"), parent)
{
    SettingsForm* f = form();
    FormSection* adult = f->addSection(
        QStringLiteral("adultSection"), tr("Adult Content"),
        tr("Safe search turns on the strict filter on Google, Bing and DuckDuckGo, and restricted mode for videos; it "
           "needs HTTPS filtering. For stronger coverage, also choose a family DNS service under DNS Protection. "
           "These settings are not password-protected: anyone using this user account can change them."));
    m_adult = makeSwitch(tr("Block adult sites"), QStringLiteral("blockAdultSites"));
    m_safeSearch = makeSwitch(tr("Enforce safe search"), QStringLiteral("safeSearch"));
    adult->addRow(m_adult);
    adult->addRow(m_safeSearch);
    connect(m_adult, &QCheckBox::toggled, this, [this](bool on) { setBlockAdultSites(on); });
    connect(m_safeSearch, &QCheckBox::toggled, this,
            [this](bool on) { this->model().editHalvon([on](HalvonSettings& h) { h.safeSearch = on; }); });

    FormSection* languages = f->addSection(QStringLiteral("languagesSection"), tr("Languages"),
                                           tr("Adds ad blocking made for sites in the languages this computer is set to."));
    m_match = makeSwitch(tr("Match this computer's languages"), QStringLiteral("matchLanguages"));
    languages->addRow(m_match);
    connect(m_match, &QCheckBox::toggled, this, [this](bool on) { setMatchLanguages(on); });

    FormSection* rows = f->addSection(QStringLiteral("languageListsSection"), {},
                                      tr("Switch on any other language you browse in."));
    for (const LanguageRow& language : languageRows()) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("language:") + language.id);
        auto* layout = new QVBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);
        QCheckBox* box = makeSwitch(language.name, QStringLiteral("switch"), row);
        auto* caption = makeLabel(tr("On because it is one of this computer's languages"), styleFont(TextStyle::caption),
                                  QStringLiteral("caption"), row);
        caption->setContentsMargins(24, 0, 0, 0);
        setTextColor(caption, secondaryColor());
        layout->addWidget(box);
        layout->addWidget(caption);
        rows->addRow(row);
        // Copied for the handler, because language refers into a temporary list that ends with the
        // loop.
        const QString id = language.id;
        connect(box, &QCheckBox::toggled, this, [this, id](bool on) { this->model().setExtraLanguageList(id, on); });
        m_rows.emplace(id, Row{box, caption});
    }
    f->addStretch();
    // Called after the loop so that m_rows is filled and each language row gets its initial state.
    refresh();
}

// Prefers the catalog's language name and falls back to the list's own name when the catalog has
// none for this id.
QString HalvonExtraBlockingView::languageName(const FilterList& list)
{
    const auto& names = FilterCatalog::languageNames();
    const auto it = names.find(list.id);
    return QString::fromStdString(it != names.end() ? it->second : list.name);
}

std::vector<HalvonExtraBlockingView::LanguageRow> HalvonExtraBlockingView::languageRows()
{
    std::vector<LanguageRow> rows;
    for (const FilterList& list : FilterCatalog::lists(FilterCategory::regional))
        rows.push_back({QString::fromStdString(list.id), languageName(list)});
    // Code-point order of the canonical forms; UTF-8 byte order is code-point order.
    std::stable_sort(rows.begin(), rows.end(), [](const LanguageRow& a, const LanguageRow& b) {
        // Normalizing makes "é" written as one character equal to "e" plus a combining accent. The
        // order is not alphabetical for any language: "Č" (U+010C) comes after "Z" (U+005A). Names
        // that compare equal keep their catalog order, as the sort is stable.
        return text::nfc(a.name.toStdString()) < text::nfc(b.name.toStdString());
    });
    return rows;
}

// One enabled adult list is enough for the switch to show as on. With two lists of which one is
// enabled it is on, and switching it off removes both.
bool HalvonExtraBlockingView::blocksAdultSites() const
{
    const auto& enabled = model().settings().enabledLists;
    // Held in a variable so that begin() and end() below belong to the same container.
    const auto adult = FilterCatalog::adultListIDs();
    return std::any_of(adult.begin(), adult.end(), [&](const std::string& id) { return enabled.count(id) > 0; });
}

// Works on a copy and hands it over once, so the lists change together and no half-changed set
// reaches the model. Inserting an id already present or erasing an absent one has no effect, so a
// partly enabled set is handled too.
void HalvonExtraBlockingView::setBlockAdultSites(bool on)
{
    AppSettings copy = model().settings();
    for (const std::string& id : FilterCatalog::adultListIDs()) {
        if (on)
            copy.enabledLists.insert(id);
        else
            copy.enabledLists.erase(id);
    }
    model().setSettings(std::move(copy));
}

void HalvonExtraBlockingView::setMatchLanguages(bool on)
{
    AppSettings copy = model().settings();
    copy.autoRegionalLists = on;
    // Applies the current level again, with the level itself unchanged, on the copy that already
    // carries the new flag. The computer's preferred languages are passed along for it.
    copy.applyLevel(copy.level, model().preferredLanguages());
    model().setSettings(std::move(copy));
}

void HalvonExtraBlockingView::refresh()
{
    const AppSettings& s = model().settings();
    setChecked(m_adult, blocksAdultSites());
    setChecked(m_safeSearch, model().halvon().safeSearch);
    setChecked(m_match, s.autoRegionalLists);
    for (auto& [id, row] : m_rows) {
        // An automatic list is locked and its caption explains why; it becomes switchable again
        // when the model no longer counts it as automatic. The check mark comes from enabledLists
        // in either case, so it shows what is really enabled.
        const bool automatic = model().isAutomaticRegionalList(id);
        setChecked(row.box, s.enabledLists.count(id.toStdString()) > 0);
        row.box->setEnabled(!automatic);
        row.caption->setVisible(automatic);
    }
}

} // namespace ovelix
