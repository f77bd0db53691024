/*
 * Checks how a model status becomes a title, colour, symbol and ink, and the sentences for the
 * home page and the panel. Title, colour, symbol and ink come from static functions; the sentences
 * come from an object that also holds the bypassing connection and the capture flag. Time, zone
 * and locale are passed in, so the results do not depend on the machine or the moment of the run.
 */
#include "app/ui/dashboard/StatusPresentation.h"

#include "app/ui/common/Palette.h"

#include <gtest/gtest.h>

using namespace ovelix;
using namespace std::chrono_literals;
using Kind = HalvonModelStatus::Kind;
using Status = HalvonModelStatus;

namespace {

// Midnight in UTC makes the end times easy to read: a pause of two hours ends at 2:00.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1767225600)); // 2026-01-01T00:00:00Z
const QTimeZone kUTC("UTC");
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);

// Title of a pause with this much time left. A negative value gives a pause that is already over.
QString titleIn(std::chrono::milliseconds left)
{
    return StatusPresentation::title(Status::paused(kNow + left), kNow, kUTC, kEnglish);
}

TEST(StatusPresentation, TitleColourSymbolAndInkOfEveryStatus)
{
    // One row for each status kind used here, with the pause ending in ten minutes so that its
    // title shows the countdown form.
    const struct {
        Status status;
        const char* title;
        const QColor& colour;
        const char* symbol;
    } rows[] = {
        {Status::failed("Port 8080 is in use"), "Engine stopped", Palette::red(), "exclamationmark.shield.fill"},
        {Status::protectedStatus(), "Protected", Palette::green(), "checkmark.shield.fill"},
        {Status::needsSetup(), "Finish setup", Palette::orange(), "exclamationmark.shield.fill"},
        {Status::starting(), "Starting\u2026", Palette::slate(), "shield.fill"},
        {Status::off(), "Protection is off", Palette::slate(), "shield.slash.fill"},
        {Status::paused(kNow + 10min), "Paused \u00B7 10:00 left", Palette::amber(), "pause.circle.fill"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(StatusPresentation::title(row.status, kNow, kUTC, kEnglish), QString::fromUtf8(row.title));
        EXPECT_EQ(StatusPresentation::color(row.status.kind), row.colour) << row.title;
        EXPECT_EQ(StatusPresentation::symbol(row.status.kind), row.symbol) << row.title;
        // The paused status is the one with dark ink; the others get white.
        EXPECT_EQ(StatusPresentation::panelInk(row.status.kind),
                  row.status.kind == Kind::paused ? Palette::cocoa() : QColor(Qt::white))
            << row.title;
    }
}

TEST(StatusPresentation, PauseCountdownAndEndTime)
{
    // From one hour upwards the title names the end time, below that it counts down in minutes and
    // seconds. Fractions are cut off, so 61500 ms is 61 s and reads 1:01. A pause whose end has
    // passed stays at 0:00 and does not go negative.
    const struct {
        std::chrono::milliseconds left;
        const char* title;
    } rows[] = {
        {2h, "Paused until 2:00\u202FAM"},
        {3600s, "Paused until 1:00\u202FAM"}, // exactly one hour still names the end
        {3599s, "Paused \u00B7 59:59 left"},
        {300s, "Paused \u00B7 5:00 left"},
        {59s, "Paused \u00B7 0:59 left"},
        {900ms, "Paused \u00B7 0:00 left"},  // truncated, not rounded
        {-5s, "Paused \u00B7 0:00 left"},    // ended, not yet recomputed
        {61500ms, "Paused \u00B7 1:01 left"},
    };
    for (const auto& row : rows) {
        QString expected = QString::fromUtf8(row.title);
        // Locales differ in the blank before AM/PM; compare with the locale's own.
        if (expected.startsWith(QStringLiteral("Paused until")))
            expected = QStringLiteral("Paused until ") + shortTime(kNow + row.left, kUTC, kEnglish);
        EXPECT_EQ(titleIn(row.left), expected) << row.left.count();
    }
    // The expected end times above come from shortTime() itself, so it is pinned separately here:
    // 1:00 in the US locale and 01:00 in the German one, which uses the 24-hour clock.
    EXPECT_TRUE(shortTime(kNow + 3600s, kUTC, kEnglish).startsWith(QStringLiteral("1:00")));
    EXPECT_EQ(shortTime(kNow + 3600s, kUTC, QLocale(QLocale::German, QLocale::Germany)), "01:00");
}

TEST(StatusPresentation, SentencesOfEveryStatus)
{
    const QString end = shortTime(kNow + 90s, kUTC, kEnglish);
    // Failure text is passed on unchanged, markup included, so whatever displays it must treat it
    // as plain text. For the setup status the order of choice is the bypassing connection, then
    // capture without trust, then no capture. The first two setup rows differ in the capture flag
    // and still get the same kind of sentence.
    const struct {
        Status status;
        std::optional<QString> bypass;
        bool capturing;
        QString home;
        QString panel;
    } rows[] = {
        {Status::failed("Port 8080 is in use <b>"), {}, false, "Port 8080 is in use <b>", "Port 8080 is in use <b>"},
        {Status::paused(kNow + 90s), {}, false, "Paused until " + end + ". Protection comes back by itself.",
         "Protection comes back by itself."},
        {Status::protectedStatus(), {}, true, "Browsers and apps on this computer are being filtered.",
         "This computer is being filtered."},
        {Status::starting(), {}, false, "The filtering engine is starting up.", "The engine is starting up."},
        {Status::off(), {}, false, "This computer's traffic is not going through Ovelix.", "Nothing is being filtered."},
        // Setup: a bypassing connection wins whatever capture says.
        {Status::needsSetup(), QStringLiteral("iPhone USB"), true,
         QString::fromUtf8("This computer is online through \u201CiPhone USB\u201D, which goes around Ovelix. Nothing is "
                           "being filtered."),
         QString::fromUtf8("\u201CiPhone USB\u201D is going around Ovelix.")},
        {Status::needsSetup(), QStringLiteral("VPN"), false,
         QString::fromUtf8("This computer is online through \u201CVPN\u201D, which goes around Ovelix. Nothing is being "
                           "filtered."),
         QString::fromUtf8("\u201CVPN\u201D is going around Ovelix.")},
        {Status::needsSetup(), {}, true, "Secure (HTTPS) pages, video sites included, need the Ovelix certificate.",
         "The certificate needs trusting."},
        {Status::needsSetup(), {}, false, "Ovelix is not receiving this computer's traffic yet.",
         "Not receiving this computer's traffic."},
    };
    for (const auto& row : rows) {
        // The members are filled by position: status, bypassing connection, capture flag. The
        // panel sentence contains no time of day, so it takes neither zone nor locale, while the
        // home sentence needs both for the end of a pause.
        const StatusPresentation p{row.status, row.bypass, row.capturing};
        EXPECT_EQ(p.homeDetail(kUTC, kEnglish), row.home);
        EXPECT_EQ(p.panelDetail(), row.panel);
    }
}

} // namespace
