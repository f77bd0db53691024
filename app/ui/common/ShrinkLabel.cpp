#include "app/ui/common/ShrinkLabel.h"

#include <QFontMetricsF>
#include <QPainter>

namespace ovelix {

ShrinkLabel::ShrinkLabel(double minimumScale, QWidget* parent) : QLabel(parent), m_minimumScale(minimumScale)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

namespace {

QFont scaled(QFont f, double scale)
{
    if (f.pixelSize() > 0)
        f.setPixelSize(qMax(1, int(f.pixelSize() * scale)));
    else
        f.setPointSizeF(f.pointSizeF() * scale);
    return f;
}

} // namespace

double ShrinkLabel::drawnScale() const
{
    const double width = contentsRect().width();
    double scale = 1.0;
    // Fonts come in whole sizes: step down until the text really fits.
    while (scale > m_minimumScale && QFontMetricsF(scaled(font(), scale)).horizontalAdvance(text()) > width)
        scale = qMax(m_minimumScale, scale - 0.02);
    return scale;
}

QString ShrinkLabel::drawnText() const
{
    return QFontMetricsF(scaled(font(), drawnScale())).elidedText(text(), elideMode, contentsRect().width());
}

QSize ShrinkLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

void ShrinkLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(scaled(font(), drawnScale()));
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, drawnText());
}

} // namespace ovelix
