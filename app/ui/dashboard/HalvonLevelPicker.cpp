/*
 * Builds a scrolling column with one clickable card per protection preset and marks the card of
 * the current level. A click goes to selectLevel, which edits a copy of the settings and hands it
 * back to the model. The model's changed signal then requests a refresh, so the marks follow the
 * stored level.
 */
#include "app/ui/dashboard/HalvonLevelPicker.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/LevelCard.h"
#include "app/ui/common/QueuedRefresh.h"
#include "app/ui/common/Widgets.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace ovelix {

HalvonLevelPicker::HalvonLevelPicker(HalvonModel& model, QWidget* parent)
    : QScrollArea(parent), m_model(model), m_refresh(new QueuedRefresh([this] { refresh(); }, this))
{
    setObjectName(QStringLiteral("levelPicker"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(20, 20, 20, 20);
    auto* column = new QWidget;
    column->setMaximumWidth(640);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    for (std::size_t i = 0; i < protectionPresets().size(); ++i) {
        const ProtectionLevel level = protectionPresets()[i];
        auto* card = new LevelCard(level, false);
        card->setObjectName(QStringLiteral("level.") + QString::fromUtf8(rawValue(level).data()));
        connect(card, &LevelCard::clicked, this, [this, level] { selectLevel(m_model, level); });
        stack->addWidget(card);
        // The loop runs over the preset list while m_cards has four slots, and refresh()
        // dereferences each slot, so the list must hold exactly four presets.
        m_cards[i] = card;
    }
    auto* note = makeLabel(QStringLiteral("Higher levels block more but are more likely to hide something you wanted. "
                                          "Add a site to the Allowlist to leave it alone."),
                           styleFont(TextStyle::footnote), QStringLiteral("note"));
    note->setWordWrap(true);
    note->setContentsMargins(4, 0, 4, 0);
    setTextColor(note, secondaryColor());
    stack->addWidget(note);
    stack->addStretch(1);
    // Only the column has a nonzero stretch, so it grows first, up to 640. The side stretches then
    // share the rest: of 960 available, each side gets 160.
    outer->addStretch(0);
    outer->addWidget(column, 1);
    outer->addStretch(0);
    setWidget(page);
    connect(&m_model, &HalvonModel::changed, m_refresh, &QueuedRefresh::request);
    refresh();
}

void HalvonLevelPicker::selectLevel(HalvonModel& model, ProtectionLevel level)
{
    AppSettings copy = model.settings();
    copy.applyLevel(level, model.preferredLanguages());
    model.setSettings(std::move(copy));
}

void HalvonLevelPicker::refresh()
{
    // A level that matches no card leaves all of them unselected.
    const ProtectionLevel current = m_model.settings().level;
    for (LevelCard* card : m_cards)
        card->setSelected(card->level() == current);
}

} // namespace ovelix
