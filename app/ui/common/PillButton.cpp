/*
 * Paints a button and a round badge by hand with QPainter. The button's size hint is measured at
 * the full font size, while painting starts from the width actually given: textRoom() yields the
 * space left for text, drawnScale() shrinks the font to it, and drawnText() cuts what still does
 * not fit. Setters that only change the look repaint; setSymbol() also tells the layout that the
 * hint changed.
 */
#include "app/ui/common/PillButton.h"

#include "app/ui/common/FocusRing.h"

#include "app/ui/common/Palette.h"
#include "app/ui/common/Symbols.h"
#include "app/ui/common/TextStyle.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace ovelix {

PillButton::PillButton(const QString& text, const QFont& font, QColor fill, QColor textColor, QMargins padding,
                       QWidget* parent)
    : QAbstractButton(parent), m_fill(std::move(fill)), m_text(std::move(textColor)), m_padding(padding)
{
    setText(text);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PillButton::setRadius(double radius)
{
    m_radius = radius;
    update();
}

void PillButton::setColors(const QColor& fill, const QColor& textColor)
{
    m_fill = fill;
    m_text = textColor;
    update();
}

void PillButton::setStretch(bool stretch)
{
    setSizePolicy(stretch ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PillButton::setSymbol(const QString& symbol, const QColor& color, int size)
{
    m_symbol = symbol;
    m_symbolColor = color;
    m_symbolSize = size;
    updateGeometry();
    update();
}

QSize PillButton::sizeHint() const
{
    const QFontMetricsF metrics(font());
    // The gap of 6 counts only between symbol and text: a symbol 16 wide adds 22 beside text and
    // 16 alone. textRoom() and paintEvent() use the same gap, so a change here must be made there
    // too.
    const double symbol = m_symbol.isEmpty() ? 0 : m_symbolSize + (text().isEmpty() ? 0 : 6);
    return QSize(int(std::ceil(metrics.horizontalAdvance(text()) + symbol)) + m_padding.left() + m_padding.right(),
                 int(std::ceil(std::max(metrics.height(), double(m_symbolSize)))) + m_padding.top() +
                     m_padding.bottom());
}

QSize PillButton::minimumSizeHint() const
{
    const QSize hint = sizeHint();
    // A stretching button may be squeezed to 20 wide, leaving the text to shrink or be cut; a
    // fixed one asks for its full hint.
    return sizePolicy().horizontalPolicy() == QSizePolicy::Expanding ? QSize(20, hint.height()) : hint;
}

void PillButton::setMinimumScale(double scale)
{
    // The floor of 0.1 keeps the font from vanishing, and 1 turns shrinking off.
    m_minimumScale = std::clamp(scale, 0.1, 1.0);
    update();
}

double PillButton::textRoom() const
{
    const double inner = width() - m_padding.left() - m_padding.right();
    const double symbol = m_symbol.isEmpty() ? 0 : m_symbolSize + (text().isEmpty() ? 0 : 6);
    return std::max(0.0, inner - symbol);
}

double PillButton::drawnScale() const
{
    const double room = textRoom();
    // With a minimum of 0.95 the tries are 1, 0.98, 0.96 and 0.95; the max() makes the last step
    // land on the minimum, which ends the loop.
    double scale = 1.0;
    // Fonts come in whole sizes: step down until the text really fits.
    while (scale > m_minimumScale && QFontMetricsF(scaledFont(font(), scale)).horizontalAdvance(text()) > room)
        scale = std::max(m_minimumScale, scale - 0.02);
    return scale;
}

QString PillButton::drawnText() const
{
    return QFontMetricsF(scaledFont(font(), drawnScale())).elidedText(text(), Qt::ElideRight, textRoom());
}

void PillButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.45);
    const QRectF r(rect());
    // Half the height makes the ends half circles: 32 high gives a radius of 16.
    const double radius = m_radius < 0 ? r.height() / 2 : m_radius;
    QPainterPath shape;
    shape.addRoundedRect(r, radius, radius);
    p.fillPath(shape, isDown() ? m_fill.darker(110) : m_fill);
    const QFont drawn = scaledFont(font(), drawnScale());
    const QString shown = drawnText();
    p.setFont(drawn);
    p.setPen(m_text);
    QRectF inner = r.marginsRemoved(QMarginsF(m_padding.left(), 0, m_padding.right(), 0));
    if (!m_symbol.isEmpty()) {
        // Symbol and text as one centred group.
        const double gap = text().isEmpty() ? 0 : 6;
        // Measures the text as drawn, which may be cut. With 100 inside the padding, a symbol of
        // 16, the gap of 6 and 50 of text, the group of 72 starts 14 in.
        const double textWidth = std::min(QFontMetricsF(drawn).horizontalAdvance(shown), textRoom());
        const double left = inner.left() + std::max(0.0, (inner.width() - m_symbolSize - gap - textWidth) / 2);
        p.drawPixmap(QPointF(left, r.center().y() - m_symbolSize / 2.0),
                     Symbols::pixmap(m_symbol, m_symbolSize, m_symbolColor, devicePixelRatioF()));
        inner = QRectF(left + m_symbolSize + gap, inner.top(), textWidth + 1, inner.height());
    }
    p.drawText(inner, Qt::AlignCenter | Qt::TextSingleLine, shown);
    drawFocusRing(p, *this, r, radius);
}

SymbolBadge::SymbolBadge(int diameter, int symbolSize, QWidget* parent) : QWidget(parent), m_symbolSize(symbolSize)
{
    setFixedSize(diameter, diameter);
}

void SymbolBadge::setSymbol(const QString& symbol, const QColor& color)
{
    // Setting the same symbol and colour again costs no repaint.
    if (symbol == m_symbol && color == m_color)
        return;
    m_symbol = symbol;
    m_color = color;
    update();
}

void SymbolBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(rect()));
    const QPixmap symbol = Symbols::pixmap(m_symbol, m_symbolSize, m_color, devicePixelRatioF());
    p.drawPixmap(QPointF((width() - m_symbolSize) / 2.0, (height() - m_symbolSize) / 2.0), symbol);
}

} // namespace ovelix
