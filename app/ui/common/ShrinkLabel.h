#pragma once

#include <QLabel>

namespace ovelix {

// One line of plain text that shrinks its font, down to `minimumScale` of its
// size, to fit its width before it cuts the text with an ellipsis.
class ShrinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit ShrinkLabel(double minimumScale, QWidget* parent = nullptr);

    // The font size the text is drawn at in the current width, as a share of
    // the label's font (1 when it fits, never below the minimum).
    double drawnScale() const;
    // The text as drawn (elided when even the smallest size does not fit).
    QString drawnText() const;
    Qt::TextElideMode elideMode = Qt::ElideRight;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_minimumScale;
};

} // namespace ovelix
