/*
 * Places items in a grid whose column count follows the width. columnsFor() picks the count, and
 * arrange() does the row arithmetic for both measuring and placing, so heightForWidth() and
 * setGeometry() agree. The layout owns its items from addItem() until takeAt() hands one back to
 * the caller.
 */
#include "app/ui/common/WrapLayout.h"

#include <QWidget>

#include <algorithm>

namespace ovelix {

WrapLayout::WrapLayout(int minimumItemWidth, int spacing, QWidget* parent)
    : QLayout(parent), m_minimumItemWidth(minimumItemWidth), m_spacing(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

WrapLayout::~WrapLayout()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void WrapLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
}

QLayoutItem* WrapLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

int WrapLayout::columnsFor(int width) const
{
    if (m_items.isEmpty())
        return 1;
    // n columns need only n - 1 gaps, so one gap is added to the width first: 320 wide with items
    // of 100 and gaps of 10 gives 330 / 110 = 3.
    const int fit = (width + m_spacing) / (m_minimumItemWidth + m_spacing);
    return std::clamp(fit, 1, int(m_items.size()));
}

int WrapLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

QSize WrapLayout::sizeHint() const
{
    const int n = int(m_items.size());
    const int width = n * m_minimumItemWidth + std::max(0, n - 1) * m_spacing;
    return {width, heightForWidth(width)};
}

QSize WrapLayout::minimumSize() const
{
    return {m_minimumItemWidth, heightForWidth(m_minimumItemWidth)};
}

void WrapLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int WrapLayout::arrange(const QRect& rect, bool apply) const
{
    const int columns = columnsFor(rect.width());
    // Division drops the remainder: 325 wide with 3 columns and gaps of 10 gives 101 each and
    // leaves 2 pixels at the right.
    const int itemWidth = std::max(1, (rect.width() - (columns - 1) * m_spacing) / columns);
    int y = rect.y();
    for (int first = 0; first < m_items.size(); first += columns) {
        const int last = std::min<int>(int(m_items.size()), first + columns);
        int rowHeight = 0;
        for (int i = first; i < last; ++i) {
            QLayoutItem* item = m_items[i];
            rowHeight = std::max(rowHeight, item->hasHeightForWidth() ? item->heightForWidth(itemWidth)
                                                                      : item->sizeHint().height());
        }
        // Placed in a second pass, because the items of a row all get the height of its tallest.
        if (apply)
            for (int i = first; i < last; ++i)
                m_items[i]->setGeometry(
                    QRect(rect.x() + (i - first) * (itemWidth + m_spacing), y, itemWidth, rowHeight));
        y += rowHeight + m_spacing;
    }
    // Takes off the gap after the last row; with no items the result is 0.
    return std::max(0, y - m_spacing - rect.y());
}

} // namespace ovelix
