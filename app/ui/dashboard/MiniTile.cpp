/*
 * Stacks a count over its caption on a coloured rounded panel. The constructor creates both labels
 * and then passes the first count through setValue(), the same path later updates take.
 */
#include "app/ui/dashboard/MiniTile.h"

#include "app/ui/common/CompactCount.h"
#include "app/ui/common/Palette.h"
#include "app/ui/common/ShrinkLabel.h"
#include "app/ui/common/Widgets.h"

#include <QVBoxLayout>

namespace ovelix {

MiniTile::MiniTile(qint64 value, const QString& label, const QColor& color, const QColor& ink, QWidget* parent)
    : RoundedPanel(color, 14, parent), m_ink(ink)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(10, 8, 10, 8);
    stack->setSpacing(1);
    m_value = new ShrinkLabel(0.7);
    m_value->setObjectName(QStringLiteral("value"));
    m_value->setFont(pointFont(19, QFont::Bold, true));
    setTextColor(m_value, ink);
    stack->addWidget(m_value);
    m_label = makeLabel(label, styleFont(TextStyle::caption, QFont::Medium), QStringLiteral("label"));
    // The caption is slightly more transparent than the count, so the number stands out.
    setTextColor(m_label, withOpacity(ink, 0.92));
    stack->addWidget(m_label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setAccessibleName(label);
    // This has to come after m_value is created, because setValue() writes to it directly.
    setValue(value);
}

void MiniTile::setValue(qint64 value)
{
    m_value->setText(compactCount(value));
}

// Returns the compact text as set, not the exact number.
QString MiniTile::valueText() const
{
    return m_value->text();
}

QString MiniTile::label() const
{
    return m_label->text();
}

} // namespace ovelix
