#pragma once

#include "app/ui/common/Card.h"

class QLabel;

namespace ovelix {

class ShrinkLabel;

// A coloured statistic tile: symbol, figure (shrinking to 60 % before it is
// cut) and caption, all in one ink colour.
class ColorTile : public RoundedPanel {
    Q_OBJECT
public:
    ColorTile(const QString& symbol, const QString& value, const QString& label, const QColor& color,
              const QColor& ink, QWidget* parent = nullptr);

    void setValue(const QString& value);
    QString value() const;
    QString label() const;
    const QColor& ink() const { return m_ink; }
    ShrinkLabel* valueLabel() const { return m_value; }

private:
    QColor m_ink;
    ShrinkLabel* m_value;
    QLabel* m_label;
};

} // namespace ovelix
