#include "app/ui/common/TextStyle.h"

#include <QApplication>
#include <QFontDatabase>

namespace ovelix {

namespace {

double points(TextStyle style)
{
    switch (style) {
    case TextStyle::body:
    case TextStyle::headline:
        return 13;
    case TextStyle::callout:
        return 12;
    case TextStyle::subheadline:
        return 11;
    case TextStyle::footnote:
    case TextStyle::caption:
        return 10;
    case TextStyle::caption2:
        return 9;
    case TextStyle::title2:
        return 17;
    case TextStyle::title3:
        return 15;
    }
    return 13;
}

} // namespace

QFont styleFont(TextStyle style, QFont::Weight weight)
{
    if (style == TextStyle::headline && weight == QFont::Normal)
        weight = QFont::DemiBold;
    return pointFont(points(style), weight);
}

QFont pointFont(double size, QFont::Weight weight, bool rounded)
{
    QFont f = QApplication::font();
    // Dosis (scripts/setup installs it) is a narrow rounded face: the panel's
    // longest status titles ("Paused until 10:00 AM", "06:00:00" where the
    // short time has seconds) fit its width at the 80 % they may shrink to,
    // where the wider Quicksand cuts them.
    if (rounded)
        f.setFamilies({QStringLiteral("Dosis"), QStringLiteral("Quicksand"), f.family()});
    // A point of the layout is one device-independent pixel, as on the
    // platform the sizes come from; text keeps the same proportion to it.
    f.setPixelSize(qMax(1, qRound(size)));
    f.setWeight(weight);
    return f;
}

QFont monoFont(TextStyle style)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Sized like every other text: in pixels, never from the pixel-sized
    // style font's point size (which reads -1).
    f.setPixelSize(qMax(1, qRound(points(style))));
    return f;
}

QFont scaledFont(QFont f, double scale)
{
    if (f.pixelSize() > 0)
        f.setPixelSize(qMax(1, int(f.pixelSize() * scale)));
    else if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() * scale);
    return f;
}

} // namespace ovelix
