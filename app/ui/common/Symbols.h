#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace ovelix {

// The symbols the views name ("checkmark.shield.fill"), drawn from the SVGs
// in the ":/symbols" resource and tinted in one colour.
namespace Symbols {
// True when the resource holds a drawing for `name`.
bool exists(const QString& name);
// The symbol `size` logical pixels square in `color`; an empty pixmap for an
// unknown name.
QPixmap pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1.0);
// An icon in the palette's text colour, for buttons, lists and the tray.
QIcon icon(const QString& name, const QColor& color);
QIcon icon(const QString& name);
} // namespace Symbols

} // namespace ovelix
