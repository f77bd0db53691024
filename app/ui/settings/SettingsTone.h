#pragma once

#include <QColor>

namespace ovelix {

// The standard colours the settings pages draw data in, apart from the
// shared palette: the platform's red, green and orange, and the dimmed
// secondary text colour.
enum class Tone { primary, secondary, red, green, orange };

QColor toneColor(Tone tone);

} // namespace ovelix
