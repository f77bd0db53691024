#pragma once

#include "core/ProtectionLevel.h"

#include <QAbstractButton>

namespace ovelix {

// The selectable card of one protection level: title, the "Recommended"
// badge of the standard level, its summary, four strength bars and a
// selection mark; drawn white on the level's accent colour while selected.
class LevelCard : public QAbstractButton {
    Q_OBJECT
public:
    LevelCard(ProtectionLevel level, bool selected, QWidget* parent = nullptr);

    ProtectionLevel level() const { return m_level; }
    bool selected() const { return m_selected; }
    void setSelected(bool selected);

    // What the card draws, decided without drawing.
    static bool showsBadge(ProtectionLevel level);
    // Whether bar `index` (1 to 4) is filled.
    static bool barFilled(ProtectionLevel level, int index);

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ProtectionLevel m_level;
    bool m_selected;
};

} // namespace ovelix
