/*
 * Formats counts for display: ICU supplies the compact form, QLocale the grouped one and the
 * fallback when ICU fails.
 */
#include "app/ui/common/CompactCount.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

namespace ovelix {

QString compactCount(std::int64_t value, const QLocale& locale)
{
    using namespace icu::number;
    const std::string name = locale.bcp47Name().toStdString();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale icuLocale = icu::Locale::forLanguageTag(name, status);
    if (U_FAILURE(status)) {
        // ICU calls do nothing while the status holds an earlier failure, so it must be cleared
        // before formatting.
        status = U_ZERO_ERROR;
        icuLocale = icu::Locale::getEnglish();
    }
    // At most three digits stay significant: 12345 reads "12.3K" in English, and 1000 reads "1K"
    // without padding zeros.
    const icu::UnicodeString text = NumberFormatter::withLocale(icuLocale)
                                        .notation(Notation::compactShort())
                                        .precision(Precision::minMaxSignificantDigits(1, 3))
                                        .formatInt(value, status)
                                        .toString(status);
    if (U_FAILURE(status))
        return locale.toString(qlonglong(value));
    // Both sides use UTF-16, and QString copies the units before `text` goes away.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

QString groupedCount(std::int64_t value, const QLocale& locale)
{
    return locale.toString(qlonglong(value));
}

} // namespace ovelix
