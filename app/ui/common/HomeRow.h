#pragma once

#include <QAbstractButton>

class QLabel;

namespace ovelix {

// One row of an action list: symbol, title, an optional trailing value and
// an optional chevron. It is itself the button.
class HomeRow : public QAbstractButton {
    Q_OBJECT
public:
    HomeRow(const QString& symbol, const QString& title, const QString& value, bool chevron,
            QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setValue(const QString& value);
    QString title() const;
    QString value() const;
    bool hasChevron() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_symbol;
    QLabel* m_title;
    QLabel* m_value;
    QLabel* m_chevron;
};

} // namespace ovelix
