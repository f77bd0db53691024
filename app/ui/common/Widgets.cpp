/*
 * Supplies text colours and ready-made labels to the views. The colours derive from the
 * application palette on each call, so a stored copy does not follow a theme change. makeSymbol()
 * creates a label and leaves the drawing to setSymbol(), which can be called again to change it.
 */
#include "app/ui/common/Widgets.h"

#include "app/ui/common/Palette.h"
#include "app/ui/common/Symbols.h"

#include <QApplication>
#include <QWidget>

namespace ovelix {

QColor primaryColor()
{
    return QApplication::palette().color(QPalette::WindowText);
}

QColor secondaryColor()
{
    return withOpacity(primaryColor(), 0.55);
}

QColor tertiaryColor()
{
    return withOpacity(primaryColor(), 0.3);
}

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette p = widget->palette();
    // Labels, entry fields and buttons read different roles, so all three are set.
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    p.setColor(QPalette::ButtonText, color);
    widget->setPalette(p);
}

QLabel* makeLabel(const QString& text, const QFont& font, const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setObjectName(objectName);
    return label;
}

QLabel* makeSymbol(const QString& symbol, int size, const QColor& color, const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setAlignment(Qt::AlignCenter);
    setSymbol(label, symbol, size, color);
    return label;
}

void setSymbol(QLabel* label, const QString& symbol, int size, const QColor& color)
{
    // The pixmap suits the pixel ratio the label has at this call.
    const qreal ratio = label->devicePixelRatioF();
    label->setPixmap(Symbols::pixmap(symbol, size, color, ratio));
    label->setProperty("symbol", symbol);
    label->setProperty("symbolColor", color);
}

} // namespace ovelix
