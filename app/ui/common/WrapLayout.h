#pragma once

#include <QLayout>
#include <QList>

namespace ovelix {

// Lays its items out in rows of equal columns, as many columns as fit at
// `minimumItemWidth` each (at most one per item), so a row of tiles wraps
// onto more lines in a narrow window instead of being cut.
class WrapLayout final : public QLayout {
public:
    WrapLayout(int minimumItemWidth, int spacing, QWidget* parent = nullptr);
    ~WrapLayout() override;

    // The number of columns at a width.
    int columnsFor(int width) const;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> m_items;
    int m_minimumItemWidth;
    int m_spacing;
};

} // namespace ovelix
