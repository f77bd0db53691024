#pragma once

#include <QColor>
#include <QWidget>

namespace ovelix {

// A coloured tile with a large count and its label, on the apps page.
class WeekTile final : public QWidget {
    Q_OBJECT
public:
    WeekTile(const QString& label, const QColor& color, QWidget* parent = nullptr);

    qint64 value() const { return m_value; }
    void setValue(qint64 value);
    QString valueText() const;
    const QString& label() const { return m_label; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qint64 m_value = 0;
    QString m_label;
    QColor m_color;
};

} // namespace ovelix
