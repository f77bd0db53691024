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

double ShrinkLabel::drawnScale() const
{
    const double natural = QFontMetricsF(font()).horizontalAdvance(text());
    const double width = contentsRect().width();
    if (natural <= width || natural <= 0)
        return 1.0;
    return qMax(m_minimumScale, width / natural);
}

QString ShrinkLabel::drawnText() const
{
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * drawnScale());
    return QFontMetricsF(f).elidedText(text(), elideMode, contentsRect().width());
}

QSize ShrinkLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

void ShrinkLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * drawnScale());
    painter.setFont(f);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, drawnText());
}

} // namespace ovelix
