/*
 * Turns a tone into a colour: primary and secondary come from shared functions, the other three
 * are fixed RGB fractions, and an unlisted value falls back to primary.
 */
#include "app/ui/settings/SettingsTone.h"

#include "app/ui/common/Widgets.h"

namespace ovelix {

QColor toneColor(Tone tone)
{
    switch (tone) {
    case Tone::primary:
        return primaryColor();
    case Tone::secondary:
        return secondaryColor();
    case Tone::red:
        return QColor::fromRgbF(0.86f, 0.20f, 0.18f);
    case Tone::green:
        return QColor::fromRgbF(0.16f, 0.62f, 0.30f);
    case Tone::orange:
        return QColor::fromRgbF(0.93f, 0.52f, 0.08f);
    }
    return primaryColor();
}

} // namespace ovelix
