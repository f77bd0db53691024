#pragma once

#include <QAbstractButton>

namespace ovelix {

// A large on/off switch, 62 × 36: a capsule track in `onTrack` while on, a
// white knob with a check mark in `ink` while on. Clicking flips it; the
// owner decides what the new value does (toggled(bool)).
class BoldSwitch : public QAbstractButton {
    Q_OBJECT
public:
    BoldSwitch(QColor onTrack, QColor ink, QWidget* parent = nullptr);

    void setColors(const QColor& onTrack, const QColor& ink);
    const QColor& ink() const { return m_ink; }
    const QColor& onTrack() const { return m_onTrack; }
    QSize sizeHint() const override { return {62, 36}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QColor m_onTrack;
    QColor m_ink;
};

} // namespace ovelix
