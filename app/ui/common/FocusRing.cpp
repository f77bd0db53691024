#include "app/ui/common/FocusRing.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace ovelix {

namespace {

constexpr char kByKeyboard[] = "ovelixFocusByKeyboard";

// Notes on each widget whether it got the focus from the keyboard, so a
// click, or a window that opens, shows no ring (as focus-visible does in
// browsers). A window regaining the focus keeps what was noted.
class FocusReasons final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn && watched->isWidgetType()) {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
                watched->setProperty(kByKeyboard, reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                                                      reason == Qt::ShortcutFocusReason);
        }
        return false;
    }
};

void watchFocusReasons()
{
    static FocusReasons* reasons = [] {
        auto* filter = new FocusReasons;
        if (QCoreApplication* app = QCoreApplication::instance()) {
            filter->setParent(app);
            app->installEventFilter(filter);
        }
        return filter;
    }();
    (void)reasons;
}

} // namespace

void drawFocusRing(QPainter& painter, const QWidget& widget, const QRectF& shape, double radius, const QColor& color)
{
    watchFocusReasons();
    if (!widget.hasFocus() || !widget.property(kByKeyboard).toBool())
        return;
    constexpr double kWidth = 2;
    // Inside the shape: a widget cannot draw beyond its own edges.
    const QRectF ring = shape.adjusted(kWidth / 2, kWidth / 2, -kWidth / 2, -kWidth / 2);
    const double r = radius < 0 ? ring.height() / 2 : std::max(0.0, radius - kWidth / 2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color.isValid() ? color : widget.palette().color(QPalette::Active, QPalette::Highlight), kWidth));
    painter.drawRoundedRect(ring, r, r);
    painter.restore();
}

} // namespace ovelix
