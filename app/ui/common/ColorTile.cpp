/*
 * Lays out a symbol, a figure and a caption on a RoundedPanel that paints the background. The ink
 * is applied to the labels once, in the constructor, so setFill changes the background but leaves
 * the text colours as they were. The texts live only in the labels, which the getters read back.
 */
#include "app/ui/common/ColorTile.h"

#include "app/ui/common/Palette.h"
#include "app/ui/common/ShrinkLabel.h"
#include "app/ui/common/Widgets.h"

#include <QVBoxLayout>

namespace ovelix {

ColorTile::ColorTile(const QString& symbol, const QString& value, const QString& label, const QColor& color,
                     const QColor& ink, QWidget* parent)
    : RoundedPanel(color, 22, parent), m_ink(ink)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(4);
    auto* icon = makeSymbol(symbol, 16, withOpacity(ink, 0.9), QStringLiteral("symbol"));
    icon->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    stack->addWidget(icon);
    stack->addSpacing(6);
    // Takes up the spare height, so in a taller tile the symbol stays at the top while figure and
    // caption sit at the bottom.
    stack->addStretch(1);
    m_value = new ShrinkLabel(0.6);
    m_value->setObjectName(QStringLiteral("value"));
    m_value->setFont(pointFont(32, QFont::Bold, true));
    m_value->setText(value);
    setTextColor(m_value, ink);
    stack->addWidget(m_value);
    m_label = makeLabel(label, styleFont(TextStyle::footnote, QFont::Medium), QStringLiteral("label"));
    setTextColor(m_label, withOpacity(ink, 0.92));
    stack->addWidget(m_label);
    setMinimumHeight(112);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Only the caption names the tile, so setValue has no accessible name to update.
    setAccessibleName(label);
}

void ColorTile::setValue(const QString& value)
{
    m_value->setText(value);
}

QString ColorTile::value() const
{
    return m_value->text();
}

QString ColorTile::label() const
{
    return m_label->text();
}

} // namespace ovelix
