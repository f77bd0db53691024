/*
 * Renders a named SVG from the resources at the pixel size asked for, recolours it and keeps the
 * result in Qt's pixmap cache. The cache key holds name, size, colour with alpha and pixel ratio;
 * anything else that comes to affect the pixels must join it. The icon() calls build on pixmap()
 * and gather several sizes.
 */
#include "app/ui/common/Symbols.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QPalette>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace ovelix::Symbols {

namespace {

QString path(const QString& name)
{
    return QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
}

} // namespace

bool exists(const QString& name)
{
    return QFile::exists(path(name));
}

QPixmap pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio)
{
    // Views redraw their symbols on every refresh; each drawing is rendered once.
    const QString key = QStringLiteral("ovelix-symbol/%1/%2/%3/%4")
                            .arg(name)
                            .arg(size)
                            .arg(color.name(QColor::HexArgb))
                            .arg(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;
    QSvgRenderer renderer(path(name));
    // Failures are not cached, so an unknown name is looked up again each time.
    if (!renderer.isValid() || size <= 0)
        return {};
    // A symbol of size 22 at ratio 1.5 gets 33 real pixels.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap out(pixels, pixels);
    out.fill(Qt::transparent);
    {
        QPainter painter(&out);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        // The drawings are one-colour shapes: keep their coverage, take the colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(out.rect(), color);
    }
    // Set after painting, so that the drawing above works in real pixels.
    out.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, out);
    return out;
}

QIcon icon(const QString& name, const QColor& color)
{
    QIcon result;
    for (int size : {16, 22, 32, 48, 64})
        result.addPixmap(pixmap(name, size, color));
    return result;
}

QIcon icon(const QString& name)
{
    // The colour is fixed into the icon; it does not follow a later palette change.
    return icon(name, QApplication::palette().color(QPalette::WindowText));
}

} // namespace ovelix::Symbols
