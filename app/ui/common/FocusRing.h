#pragma once

#include <QColor>
#include <QRectF>

class QPainter;
class QWidget;

namespace ovelix {

// The keyboard focus indication of the views' own controls (switches, pill
// buttons, rows, level cards): a ring in the palette's highlight colour
// along `shape`'s edge, inside the widget, drawn only while `widget` has the
// focus it got from the keyboard (Tab, Backtab or a shortcut). A radius below
// 0 draws a capsule.
// `color` replaces the highlight where that would not show (an accent fill).
void drawFocusRing(QPainter& painter, const QWidget& widget, const QRectF& shape, double radius,
                   const QColor& color = QColor());

} // namespace ovelix
