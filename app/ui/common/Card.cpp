/*
 * Two frames that paint a rounded background through the shared fillRounded. Card derives its
 * colour from the palette on each paint, while RoundedPanel keeps the one it was given.
 */
#include "app/ui/common/Card.h"

#include "app/ui/common/Palette.h"

#include <QPainter>
#include <QPainterPath>

namespace ovelix {

namespace {

void fillRounded(QWidget* widget, const QColor& fill, double radius)
{
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = widget->rect();
    // A negative radius means a capsule, and a larger one is capped at half the height: radius 20
    // on a panel 30 high draws 15.
    const double rr = radius < 0 ? r.height() / 2 : qMin(radius, r.height() / 2);
    QPainterPath path;
    path.addRoundedRect(r, rr, rr);
    painter.fillPath(path, fill);
}

} // namespace

Card::Card(double padding, QWidget* parent) : QFrame(parent), m_content(new QVBoxLayout(this))
{
    // Layout margins are whole pixels, so a padding of 13.5 becomes 14.
    const int p = qRound(padding);
    m_content->setContentsMargins(p, p, p, p);
    m_content->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Card::paintEvent(QPaintEvent*)
{
    fillRounded(this, withOpacity(palette().color(QPalette::WindowText), 0.05), 20);
}

RoundedPanel::RoundedPanel(QColor fill, double radius, QWidget* parent)
    : QFrame(parent), m_fill(std::move(fill)), m_radius(radius)
{
}

void RoundedPanel::setFill(const QColor& fill)
{
    // An unchanged colour costs no repaint.
    if (fill == m_fill)
        return;
    m_fill = fill;
    update();
}

void RoundedPanel::paintEvent(QPaintEvent*)
{
    fillRounded(this, m_fill, m_radius);
}

} // namespace ovelix
