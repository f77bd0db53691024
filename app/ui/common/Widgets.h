#pragma once

#include "app/ui/common/TextStyle.h"

#include <QColor>
#include <QLabel>
#include <QString>

class QWidget;

namespace ovelix {

// The text colours of the window: primary, secondary (55 %), tertiary (30 %).
QColor primaryColor();
QColor secondaryColor();
QColor tertiaryColor();

// Draws `widget`'s text (and that of its children that do not set their own)
// in `color`.
void setTextColor(QWidget* widget, const QColor& color);

// A plain-text label (engine texts never turn into markup) with a font and
// an object name.
QLabel* makeLabel(const QString& text, const QFont& font, const QString& objectName, QWidget* parent = nullptr);
// A label showing `symbol` `size` pixels square in `color`.
QLabel* makeSymbol(const QString& symbol, int size, const QColor& color, const QString& objectName,
                   QWidget* parent = nullptr);
void setSymbol(QLabel* label, const QString& symbol, int size, const QColor& color);

} // namespace ovelix
