/*
 * Builds each shared colour in its own accessor as an opaque QColor and returns a reference that
 * stays valid for the life of the program. accent() maps a protection level to one of these
 * colours, and withOpacity() derives translucent ones from a copy.
 */
#include "app/ui/common/Palette.h"

namespace ovelix {

namespace {

// Function-local statics: made once, thread-safe, never changed.
#define OVELIX_COLOUR(name, r, g, b)                                                                               \
    const QColor& name()                                                                                           \
    {                                                                                                              \
        static const QColor colour = QColor::fromRgbF(float(r), float(g), float(b), 1.0f);                         \
        return colour;                                                                                             \
    }

} // namespace

namespace Palette {
OVELIX_COLOUR(coral, 0.949, 0.392, 0.239)
OVELIX_COLOUR(blue, 0.118, 0.498, 0.839)
OVELIX_COLOUR(indigo, 0.294, 0.29, 0.812)
OVELIX_COLOUR(green, 0.043, 0.561, 0.435)
OVELIX_COLOUR(orange, 0.91, 0.396, 0.102)
OVELIX_COLOUR(slate, 0.357, 0.4, 0.463)
OVELIX_COLOUR(cocoa, 0.239, 0.165, 0.0)
OVELIX_COLOUR(amber, 0.961, 0.702, 0.129)
OVELIX_COLOUR(red, 0.827, 0.184, 0.184)
} // namespace Palette

#undef OVELIX_COLOUR

const QColor& accent(ProtectionLevel level)
{
    switch (level) {
    case ProtectionLevel::standard:
        return Palette::green();
    case ProtectionLevel::enhanced:
        return Palette::blue();
    case ProtectionLevel::strict:
        return Palette::indigo();
    case ProtectionLevel::lockdown:
        return Palette::orange();
    case ProtectionLevel::custom:
        break;
    }
    // Reached for custom, and for a value outside the enum, so there is no level without a colour.
    return Palette::slate();
}

QColor withOpacity(QColor color, double opacity)
{
    // Multiplies the alpha already there instead of replacing it: 0.55 followed by 0.18 leaves
    // about 0.1.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

} // namespace ovelix
