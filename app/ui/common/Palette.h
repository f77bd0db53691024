#pragma once

#include "core/ProtectionLevel.h"

#include <QColor>

namespace ovelix {

// The nine colours every view shares; each is made once, on first use.
namespace Palette {
const QColor& coral();
const QColor& blue();
const QColor& indigo();
const QColor& green();
const QColor& orange();
const QColor& slate();
const QColor& cocoa();
const QColor& amber();
const QColor& red();
} // namespace Palette

// A protection level's colour on level cards and the panel's level buttons.
const QColor& accent(ProtectionLevel level);

// `color` at `opacity` (0 to 1).
QColor withOpacity(QColor color, double opacity);

} // namespace ovelix
