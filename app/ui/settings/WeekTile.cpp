/*
 * Paints a rounded tile with a number above a word-wrapped label, and tells layouts how tall it
 * must be at a given width. heightForWidth() and paintEvent() use the same padding, fonts and
 * 4-pixel gap, so a change to one must be made in the other or the label may be cut off.
 */
#include "app/ui/settings/WeekTile.h"

#include "app/ui/common/TextStyle.h"

#include <QLocale>
#include <QPainter>
#include <QPainterPath>

namespace ovelix {

namespace {

constexpr int kPadding = 12;
constexpr int kMinimumHeight = 78;

QFont valueFont()
{
    return pointFont(26, QFont::Bold, true);
}

QFont labelFont()
{
    return styleFont(TextStyle::caption, QFont::Medium);
}

} // namespace

WeekTile::WeekTile(const QString& label, const QColor& color, QWidget* parent)
    : QWidget(parent), m_label(label), m_color(color)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setAccessibleName(label);
}

void WeekTile::setValue(qint64 value)
{
    // An unchanged value schedules no repaint.
    if (value == m_value)
        return;
    m_value = value;
    update();
}

QString WeekTile::valueText() const
{
    return QLocale().toString(m_value);
}

QSize WeekTile::sizeHint() const
{
    return {160, heightForWidth(160)};
}

QSize WeekTile::minimumSizeHint() const
{
    return {80, kMinimumHeight};
}

int WeekTile::heightForWidth(int width) const
{
    const QFontMetrics value(valueFont());
    const QFontMetrics label(labelFont());
    // The width decides where the label wraps; 1000 is only room to grow downwards. A 160-pixel
    // tile leaves 160 - 24 = 136 for text, and qMax keeps the width positive for very narrow
    // tiles.
    const QRect text = label.boundingRect(QRect(0, 0, qMax(1, width - 2 * kPadding), 1000), Qt::TextWordWrap, m_label);
    // With a value line of 40 and a label of 15, 24 + 40 + 4 + 15 = 83 wins over the minimum of
    // 78.
    return qMax(kMinimumHeight, 2 * kPadding + value.height() + 4 + text.height());
}

void WeekTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 14, 14);
    painter.fillPath(shape, m_color);
    painter.setPen(Qt::white);
    painter.setFont(valueFont());
    const QFontMetrics value(valueFont());
    const QRect inner = rect().adjusted(kPadding, kPadding, -kPadding, -kPadding);
    painter.drawText(QRect(inner.left(), inner.top(), inner.width(), value.height()), Qt::AlignLeft | Qt::AlignTop,
                     valueText());
    QColor text = Qt::white;
    text.setAlphaF(0.92f);
    painter.setPen(text);
    painter.setFont(labelFont());
    painter.drawText(QRect(inner.left(), inner.top() + value.height() + 4, inner.width(),
                           inner.height() - value.height() - 4),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_label);
}

} // namespace ovelix
