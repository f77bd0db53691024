#pragma once

#include <QFrame>
#include <QVBoxLayout>

namespace ovelix {

// A rounded panel (radius 20) of the text colour at 5 % behind its content,
// inset by `padding` on every side and as wide as it is given.
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(double padding, QWidget* parent = nullptr);

    // Where the content goes, top to bottom.
    QVBoxLayout* content() const { return m_content; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_content;
};

// Fills its rectangle with a rounded shape in one colour; the base of tiles,
// banners and pills.
class RoundedPanel : public QFrame {
    Q_OBJECT
public:
    // A radius below 0 draws a capsule (half the height).
    RoundedPanel(QColor fill, double radius, QWidget* parent = nullptr);
    void setFill(const QColor& fill);
    const QColor& fill() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
    double m_radius;
};

} // namespace ovelix
