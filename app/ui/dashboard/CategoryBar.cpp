/*
 * Draws the request categories as a row of rounded bars. setFigures() stores the numbers, and
 * capsules() turns them into colours and widths afresh on each paint, so they follow the current
 * width.
 */
#include "app/ui/dashboard/CategoryBar.h"

#include "app/ui/common/Palette.h"

#include <QPainter>
#include <QPainterPath>

namespace ovelix {

CategoryBar::CategoryBar(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(12);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CategoryBar::setFigures(const std::array<StatSlice, 3>& slices, qint64 requests)
{
    m_slices = slices;
    m_requests = requests;
    update();
}

std::vector<std::pair<QColor, double>> CategoryBar::capsules() const
{
    std::vector<std::pair<QColor, double>> out;
    const double width = this->width();
    double used = 0;
    const auto widths = HomePresentation::barWidths(m_slices, m_requests, width);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        // A slice without a width takes no gap either.
        if (!widths[i])
            continue;
        out.emplace_back(m_slices[i].color, *widths[i]);
        used += *widths[i] + 2;
    }
    // The rest starts after the gaps: in a bar 300 wide, slices of 100 and 40 use 144 and leave
    // 156. The two opacities multiply to about 0.1.
    out.emplace_back(withOpacity(withOpacity(palette().color(QPalette::WindowText), 0.55), 0.18),
                     std::max(0.0, width - used));
    return out;
}

void CategoryBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double x = 0;
    for (const auto& [colour, w] : capsules()) {
        if (w > 0) {
            QPainterPath capsule;
            capsule.addRoundedRect(QRectF(x, 0, w, height()), height() / 2.0, height() / 2.0);
            p.fillPath(capsule, colour);
        }
        x += w + 2;
    }
}

} // namespace ovelix
