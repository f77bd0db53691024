#include "app/ui/common/FocusRing.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace ovelix {

void drawFocusRing(QPainter& painter, const QWidget& widget, const QRectF& shape, double radius)
{
    if (!widget.hasFocus())
        return;
    constexpr double kWidth = 2;
    // Inside the shape: a widget cannot draw beyond its own edges.
    const QRectF ring = shape.adjusted(kWidth / 2, kWidth / 2, -kWidth / 2, -kWidth / 2);
    const double r = radius < 0 ? ring.height() / 2 : std::max(0.0, radius - kWidth / 2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(widget.palette().color(QPalette::Active, QPalette::Highlight), kWidth));
    painter.drawRoundedRect(ring, r, r);
    painter.restore();
}

} // namespace ovelix
