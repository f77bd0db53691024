/*
 * Turns the model's status into the words, colour and symbol name that status displays show.
 * StatusPresentation::of copies what is needed out of HalvonModel, and everything after that works
 * on the copy, so the texts can be computed without the model. The static functions need only a
 * status or its kind, while homeDetail and panelDetail also read bypassedBy and isCapturing to
 * tell the causes of needsSetup apart. The clock, zone and locale come from the caller, and the
 * same input gives the same text.
 */
#include "app/ui/dashboard/StatusPresentation.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/Palette.h"

#include <QDateTime>

namespace ovelix {

using Kind = HalvonModelStatus::Kind;

namespace {

const QString kOpenQuote = QStringLiteral("\u201C");
const QString kCloseQuote = QStringLiteral("\u201D");

} // namespace

// The braces fill the members in the order the struct declares them, so a reordered or added field
// has to be matched here.
StatusPresentation StatusPresentation::of(const HalvonModel& model)
{
    return {model.status(), model.bypassedBy(), model.isCapturing()};
}

// Qt counts these milliseconds from the Unix epoch, so Clock has to use the same epoch. The zone
// decides which time of day the instant becomes, and the date is dropped.
QString shortTime(Clock::time_point when, const QTimeZone& zone, const QLocale& locale)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, zone);
    return locale.toString(local.time(), QLocale::ShortFormat);
}

QString StatusPresentation::title(const HalvonModelStatus& status, Clock::time_point now, const QTimeZone& zone,
                                  const QLocale& locale)
{
    switch (status.kind) {
    case Kind::failed:
        return QStringLiteral("Engine stopped");
    case Kind::paused: {
        // A pause without an end counts as ending now, which gives 0 seconds and the text "0:00
        // left".
        const Clock::time_point end = status.until.value_or(now);
        // Whole seconds, truncated towards zero; a passed end counts as 0.
        const auto left = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::seconds>(end - now).count());
        // From one hour on, the title names the end time instead of counting down. 3599 seconds
        // still reads 59:59, while 3600 switches to the time of day.
        if (left >= 3600)
            return QStringLiteral("Paused until ") + shortTime(end, zone, locale);
        // Only the seconds are padded to two digits: 299 seconds gives 4 and 59, and 65 seconds
        // gives 1:05.
        return QStringLiteral("Paused \u00B7 %1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
    }
    case Kind::protectedStatus:
        return QStringLiteral("Protected");
    case Kind::needsSetup:
        return QStringLiteral("Finish setup");
    case Kind::starting:
        return QStringLiteral("Starting\u2026");
    // The off case leaves the switch and takes the return below it, as would a value outside the
    // enum. With no default label, compilers that check switches can point out a kind that was
    // added but not handled.
    case Kind::off:
        break;
    }
    return QStringLiteral("Protection is off");
}

// Passes on the reference it gets, so the Palette functions must return objects that outlive the
// call.
const QColor& StatusPresentation::color(Kind kind)
{
    switch (kind) {
    case Kind::failed:
        return Palette::red();
    case Kind::paused:
        return Palette::amber();
    case Kind::protectedStatus:
        return Palette::green();
    case Kind::needsSetup:
        return Palette::orange();
    // Starting shares the neutral colour with off; the two differ by symbol and text.
    case Kind::starting:
    case Kind::off:
        break;
    }
    return Palette::slate();
}

QString StatusPresentation::symbol(Kind kind)
{
    switch (kind) {
    case Kind::failed:
    case Kind::needsSetup:
        return QStringLiteral("exclamationmark.shield.fill");
    case Kind::paused:
        return QStringLiteral("pause.circle.fill");
    case Kind::protectedStatus:
        return QStringLiteral("checkmark.shield.fill");
    case Kind::starting:
        return QStringLiteral("shield.fill");
    case Kind::off:
        break;
    }
    return QStringLiteral("shield.slash.fill");
}

QColor StatusPresentation::panelInk(Kind kind)
{
    return kind == Kind::paused ? Palette::cocoa() : QColor(Qt::white);
}

QString StatusPresentation::homeDetail(const QTimeZone& zone, const QLocale& locale) const
{
    switch (status.kind) {
    case Kind::failed:
        return QString::fromStdString(status.message);
    case Kind::paused:
        return QStringLiteral("Paused until ") + shortTime(status.until.value_or(Clock::time_point{}), zone, locale) +
               QStringLiteral(". Protection comes back by itself.");
    case Kind::protectedStatus:
        return QStringLiteral("Browsers and apps on this computer are being filtered.");
    case Kind::needsSetup:
        // The bypass is tested first, so it is the reason shown even when capturing is on as well.
        // Only without one does isCapturing choose between the missing certificate and the missing
        // traffic.
        if (bypassedBy)
            return QStringLiteral("This computer is online through ") + kOpenQuote + *bypassedBy + kCloseQuote +
                   QStringLiteral(", which goes around Ovelix. Nothing is being filtered.");
        if (isCapturing)
            return QStringLiteral("Secure (HTTPS) pages, video sites included, need the Ovelix certificate.");
        return QStringLiteral("Ovelix is not receiving this computer's traffic yet.");
    case Kind::starting:
        return QStringLiteral("The filtering engine is starting up.");
    case Kind::off:
        break;
    }
    return QStringLiteral("This computer's traffic is not going through Ovelix.");
}

QString StatusPresentation::panelDetail() const
{
    switch (status.kind) {
    case Kind::failed:
        return QString::fromStdString(status.message);
    case Kind::paused:
        return QStringLiteral("Protection comes back by itself.");
    case Kind::protectedStatus:
        return QStringLiteral("This computer is being filtered.");
    case Kind::needsSetup:
        // Same order of tests as in homeDetail; both must change together, or the panel and the
        // Home view would give different reasons for one status.
        if (bypassedBy)
            return kOpenQuote + *bypassedBy + kCloseQuote + QStringLiteral(" is going around Ovelix.");
        if (isCapturing)
            return QStringLiteral("The certificate needs trusting.");
        return QStringLiteral("Not receiving this computer's traffic.");
    case Kind::starting:
        return QStringLiteral("The engine is starting up.");
    case Kind::off:
        break;
    }
    return QStringLiteral("Nothing is being filtered.");
}

} // namespace ovelix
