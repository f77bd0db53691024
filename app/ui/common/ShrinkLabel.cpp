/*
 * Fits one line to the label at paint time: drawnScale() picks the font size from the current
 * width, drawnText() elides at that size, and paintEvent() draws the result in place of QLabel's
 * own painting.
 */
#include "app/ui/common/ShrinkLabel.h"

#include "app/ui/common/TextStyle.h"

#include <QFontMetricsF>
#include <QPainter>

namespace ovelix {

ShrinkLabel::ShrinkLabel(double minimumScale, QWidget* parent) : QLabel(parent), m_minimumScale(minimumScale)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Ignored lets the layout give any width, so a long text cannot widen the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

double ShrinkLabel::drawnScale() const
{
    const double width = contentsRect().width();
    double scale = 1.0;
    // Fonts come in whole sizes: step down until the text really fits.
    while (scale > m_minimumScale && QFontMetricsF(scaledFont(font(), scale)).horizontalAdvance(text()) > width)
        scale = qMax(m_minimumScale, scale - 0.02);
    return scale;
}

QString ShrinkLabel::drawnText() const
{
    return QFontMetricsF(scaledFont(font(), drawnScale())).elidedText(text(), elideMode, contentsRect().width());
}

QSize ShrinkLabel::minimumSizeHint() const
{
    // Width 0 allows a squeeze below the text's width; the height stays QLabel's own.
    return {0, QLabel::minimumSizeHint().height()};
}

void ShrinkLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(scaledFont(font(), drawnScale()));
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, drawnText());
}

} // namespace ovelix
