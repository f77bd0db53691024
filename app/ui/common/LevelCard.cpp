/*
 * Draws a protection level as a card without child widgets, so measuring and painting must agree.
 * heightForWidth adds up the same fonts, gaps and summary height that paintEvent later steps
 * through from top to bottom. Both take the text width from textWidth and the wrapped height from
 * summaryHeight. Selection changes colours and the mark, never the size.
 */
#include "app/ui/common/LevelCard.h"

#include "app/ui/common/FocusRing.h"

#include "app/ui/common/Palette.h"
#include "app/ui/common/Symbols.h"
#include "app/ui/common/TextStyle.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace ovelix {

namespace {

constexpr double kPadding = 16;
constexpr double kMarkSize = 22;

QString qs(std::string_view text)
{
    // A string_view need not end in a null byte, so the length is passed along.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

double summaryHeight(ProtectionLevel level, double width)
{
    const QFontMetricsF metrics(styleFont(TextStyle::subheadline));
    // The rectangle is tall enough that only the width limits the wrapping. The floor of 10 keeps
    // that width positive when a very narrow card leaves nothing for the text.
    return metrics.boundingRect(QRectF(0, 0, qMax(10.0, width), 1e6), Qt::TextWordWrap, qs(summary(level))).height();
}

double textWidth(double cardWidth)
{
    // Leaves out both paddings, the mark and a gap of 12 before it: a card 420 wide has 420 - 32 -
    // 12 - 22 = 354 for its summary.
    return cardWidth - 2 * kPadding - 12 - kMarkSize;
}

} // namespace

LevelCard::LevelCard(ProtectionLevel level, bool selected, QWidget* parent)
    : QAbstractButton(parent), m_level(level), m_selected(selected)
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setAccessibleName(qs(title(level)));
}

void LevelCard::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    // A repaint is enough, as the height does not depend on the selection.
    update();
}

bool LevelCard::showsBadge(ProtectionLevel level)
{
    return level == ProtectionLevel::standard;
}

bool LevelCard::barFilled(ProtectionLevel level, int index)
{
    // Bars count from 1, so a strength of 2 fills bars 1 and 2, and index 0 is never filled.
    return index >= 1 && index <= levelStrength(level);
}

QSize LevelCard::sizeHint() const
{
    return {420, heightForWidth(420)};
}

int LevelCard::heightForWidth(int width) const
{
    const double titleHeight = QFontMetricsF(styleFont(TextStyle::title3, QFont::Bold)).height();
    // Top padding, title, gap, summary, two gaps, bars of 7 and bottom padding: 55 plus the two
    // text heights, rounded up so that nothing is cut. A changed gap or bar height in paintEvent
    // has to be changed here too.
    return int(std::ceil(kPadding + titleHeight + 6 + summaryHeight(m_level, textWidth(width)) + 6 + 4 + 7 +
                         kPadding));
}

void LevelCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor a = accent(m_level);
    const bool s = m_selected;
    const QColor primary = palette().color(QPalette::WindowText);
    const QColor secondary = withOpacity(primary, 0.55);
    const QColor foreground = s ? QColor(Qt::white) : primary;

    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 22, 22);
    p.fillPath(shape, s ? a : withOpacity(primary, 0.05));

    double x = kPadding;
    double y = kPadding;
    // Title and badge.
    const QFont titleFont = styleFont(TextStyle::title3, QFont::Bold);
    const QFontMetricsF titleMetrics(titleFont);
    p.setFont(titleFont);
    p.setPen(foreground);
    // drawText takes the baseline at a point, so the ascent is added to put the top of the title
    // at y.
    p.drawText(QPointF(x, y + titleMetrics.ascent()), qs(title(m_level)));
    if (showsBadge(m_level)) {
        const QFont badgeFont = styleFont(TextStyle::caption, QFont::DemiBold);
        const QFontMetricsF badgeMetrics(badgeFont);
        const QString badge = QStringLiteral("Recommended");
        // The pill starts 8 after the title, with 8 on each side of its text, and is centred on
        // the title's height: a title 24 high and badge text 14 high give a pill of 20, set 2
        // lower.
        const QRectF pill(x + titleMetrics.horizontalAdvance(qs(title(m_level))) + 8,
                          y + (titleMetrics.height() - badgeMetrics.height() - 6) / 2,
                          badgeMetrics.horizontalAdvance(badge) + 16, badgeMetrics.height() + 6);
        QPainterPath capsule;
        capsule.addRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        p.fillPath(capsule, s ? withOpacity(Qt::white, 0.22) : withOpacity(a, 0.15));
        p.setFont(badgeFont);
        p.setPen(s ? QColor(Qt::white) : a);
        p.drawText(pill, Qt::AlignCenter, badge);
    }
    y += titleMetrics.height() + 6;

    // Summary.
    const double width = textWidth(this->width());
    // Measured with the subheadline font, which must also be the one set for drawing, or the lines
    // would wrap differently from the space reserved.
    const double height = summaryHeight(m_level, width);
    p.setFont(styleFont(TextStyle::subheadline));
    p.setPen(s ? withOpacity(Qt::white, 0.9) : secondary);
    p.drawText(QRectF(x, y, width, height), Qt::TextWordWrap, qs(summary(m_level)));
    y += height + 6 + 4;

    // Strength bars.
    for (int i = 1; i <= 4; ++i) {
        // With x at 16 the bars start at 16, 46, 76 and 106, and the last ends at 132. The radius
        // of 3.5 below is half their height, which rounds the ends fully.
        const QRectF bar(x + (i - 1) * (26 + 4), y, 26, 7);
        QPainterPath capsule;
        capsule.addRoundedRect(bar, 3.5, 3.5);
        const bool filled = barFilled(m_level, i);
        QColor fill = filled ? (s ? QColor(Qt::white) : a) : (s ? withOpacity(Qt::white, 0.3) : withOpacity(secondary, 0.22));
        p.fillPath(capsule, fill);
    }

    // Selection mark.
    const QString mark = s ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
    const QColor markColour = s ? QColor(Qt::white) : withOpacity(secondary, 0.4);
    // Sits in the top right corner, in the strip textWidth keeps free: on a card 420 wide it
    // starts at 382, and the summary ends at 370.
    p.drawPixmap(QPointF(this->width() - kPadding - kMarkSize, kPadding),
                 Symbols::pixmap(mark, int(kMarkSize), markColour, devicePixelRatioF()));
    // On the accent fill a selected card's ring is white, else the highlight.
    drawFocusRing(p, *this, QRectF(rect()).adjusted(2, 2, -2, -2), 20, s ? QColor(Qt::white) : QColor());
}

} // namespace ovelix
