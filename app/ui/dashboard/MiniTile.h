#pragma once

#include "app/ui/common/Card.h"

class QLabel;

namespace ovelix {

class ShrinkLabel;

// A small coloured statistic tile of the tray panel: the compact count
// (shrinking to 70 % before it is cut) over its caption, both in `ink`.
class MiniTile : public RoundedPanel {
    Q_OBJECT
public:
    MiniTile(qint64 value, const QString& label, const QColor& color, const QColor& ink, QWidget* parent = nullptr);

    void setValue(qint64 value);
    QString valueText() const;
    QString label() const;
    const QColor& ink() const { return m_ink; }

private:
    QColor m_ink;
    ShrinkLabel* m_value;
    QLabel* m_label;
};

} // namespace ovelix
