#pragma once

#include <QAbstractButton>
#include <QMargins>

namespace ovelix {

// A text button drawn as a filled rounded shape (a capsule by default):
// the Finish Setup pills, "Let through 1 h", "Open Ovelix", level buttons.
// Disabled, it is drawn at 45 %.
class PillButton : public QAbstractButton {
    Q_OBJECT
public:
    PillButton(const QString& text, const QFont& font, QColor fill, QColor textColor, QMargins padding,
               QWidget* parent = nullptr);

    // A radius below 0 draws a capsule.
    void setRadius(double radius);
    void setColors(const QColor& fill, const QColor& textColor);
    const QColor& fill() const { return m_fill; }
    const QColor& textColor() const { return m_text; }
    // Take the full width offered instead of the text's.
    void setStretch(bool stretch);
    // A symbol before the text, 6 points apart, in its own colour.
    void setSymbol(const QString& symbol, const QColor& color, int size);
    const QString& symbol() const { return m_symbol; }
    // Down to `scale` of its size, the text shrinks to fit before it is cut
    // (1, the default: it is cut at once).
    void setMinimumScale(double scale);
    // The share of the font's size the text is drawn at, and the text as drawn.
    double drawnScale() const;
    QString drawnText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The width the text may take beside the padding and the symbol.
    double textRoom() const;

    QColor m_fill;
    QColor m_text;
    QMargins m_padding;
    double m_radius = -1;
    QString m_symbol;
    QColor m_symbolColor;
    int m_symbolSize = 0;
    double m_minimumScale = 1;
};

// A white disc with a status symbol on it (the status icons).
class SymbolBadge : public QWidget {
    Q_OBJECT
public:
    SymbolBadge(int diameter, int symbolSize, QWidget* parent = nullptr);
    void setSymbol(const QString& symbol, const QColor& color);
    const QString& symbol() const { return m_symbol; }
    const QColor& color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_symbolSize;
    QString m_symbol;
    QColor m_color;
};

} // namespace ovelix
