/*
 * Paints a switch by hand from the checked state that QAbstractButton keeps, so there is no second
 * copy of the value to hold in step. The painted capsule and the clickable area are built from the
 * same shape.
 */
#include "app/ui/common/BoldSwitch.h"

#include "app/ui/common/FocusRing.h"

#include "app/ui/common/Palette.h"
#include "app/ui/common/Symbols.h"

#include <QPainter>
#include <QPainterPath>

namespace ovelix {

BoldSwitch::BoldSwitch(QColor onTrack, QColor ink, QWidget* parent)
    : QAbstractButton(parent), m_onTrack(std::move(onTrack)), m_ink(std::move(ink))
{
    // Without this a click would not flip the state, and isChecked() would stay false.
    setCheckable(true);
    setFixedSize(62, 36);
    setCursor(Qt::PointingHandCursor);
}

void BoldSwitch::setColors(const QColor& onTrack, const QColor& ink)
{
    m_onTrack = onTrack;
    m_ink = ink;
    update();
}

bool BoldSwitch::hitButton(const QPoint& pos) const
{
    // The corners outside the capsule do not react: a click at (0, 0) misses.
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    return capsule.contains(pos);
}

void BoldSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const QRectF track(rect());
    QPainterPath capsule;
    capsule.addRoundedRect(track, track.height() / 2, track.height() / 2);
    p.fillPath(capsule, on ? m_onTrack : withOpacity(withOpacity(palette().color(QPalette::WindowText), 0.55), 0.28));

    const double d = track.height() - 6;
    // At height 36 the knob is 30 wide, with its left edge at 3 when off and at 62 - 3 - 30 = 29
    // when on.
    const QRectF knob(on ? track.right() - 3 - d : track.left() + 3, track.top() + 3, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(Qt::black, 0.18));
    // The shadow is drawn first, slightly larger and one pixel lower, so only its rim shows around
    // the knob.
    p.drawEllipse(knob.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(knob);
    if (on) {
        const int size = 15;
        p.drawPixmap(QPointF(knob.center().x() - size / 2.0, knob.center().y() - size / 2.0),
                     Symbols::pixmap(QStringLiteral("checkmark"), size, m_ink, devicePixelRatioF()));
    }
    drawFocusRing(p, *this, track, -1);
}

} // namespace ovelix
