#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>

namespace ovelix {

// A count in the locale's short compact form with one to three significant
// digits: 999 stays "999", 1234 reads "1.23K" in English. The default locale
// is read on every call, so a locale change shows without a restart.
QString compactCount(std::int64_t value, const QLocale& locale = QLocale());

// A plain integer with the locale's digit grouping ("12,345").
QString groupedCount(std::int64_t value, const QLocale& locale = QLocale());

} // namespace ovelix
