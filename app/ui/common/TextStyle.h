#pragma once

#include <QFont>

namespace ovelix {

// The named text sizes the views use, in points.
enum class TextStyle { body, callout, subheadline, footnote, caption, caption2, headline, title2, title3 };

// Sizes are in points, one point being one device-independent pixel (the
// unit of every margin and width in the views).
// The application font at a style's size (headline is semibold).
QFont styleFont(TextStyle style, QFont::Weight weight = QFont::Normal);
// The application font at `points`, with the rounded design where the
// system has one.
QFont pointFont(double points, QFont::Weight weight = QFont::Normal, bool rounded = false);
// The system's fixed-width font at a style's size.
QFont monoFont(TextStyle style);
// `font` at `scale` of its size, whether it is sized in pixels or in points.
QFont scaledFont(QFont font, double scale);

} // namespace ovelix
