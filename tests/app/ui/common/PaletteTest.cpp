/*
 * Checks colours against fixed channel values, the accent of protection levels, and the short
 * forms of counts as exact text. No widget is made, so no application object is needed. The
 * process-wide default locale is the one state the tests share, and the test that changes it puts
 * it back.
 */
#include "app/ui/common/CompactCount.h"
#include "app/ui/common/Palette.h"
#include "app/ui/common/Symbols.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ovelix;

namespace {

// The accessor returns a reference, which lets the test compare addresses as well as values.
struct Colour {
    const QColor& (*get)();
    double r, g, b;
};

TEST(Palette, NineExactColoursMadeOnce)
{
    const Colour rows[] = {
        {Palette::coral, 0.949, 0.392, 0.239}, {Palette::blue, 0.118, 0.498, 0.839},
        {Palette::indigo, 0.294, 0.29, 0.812}, {Palette::green, 0.043, 0.561, 0.435},
        {Palette::orange, 0.91, 0.396, 0.102}, {Palette::slate, 0.357, 0.4, 0.463},
        {Palette::cocoa, 0.239, 0.165, 0.0},   {Palette::amber, 0.961, 0.702, 0.129},
        {Palette::red, 0.827, 0.184, 0.184},
    };
    for (const Colour& row : rows) {
        const QColor& c = row.get();
        // The tolerance allows for rounding in the stored channels but is far below one step of an
        // 8-bit channel, about 0.0039.
        EXPECT_NEAR(c.redF(), row.r, 1e-4);
        EXPECT_NEAR(c.greenF(), row.g, 1e-4);
        EXPECT_NEAR(c.blueF(), row.b, 1e-4);
        EXPECT_EQ(c.alphaF(), 1.0);
        EXPECT_EQ(&row.get(), &c) << "one colour object for the whole run";
    }
}

TEST(Palette, LevelAccents)
{
    EXPECT_EQ(accent(ProtectionLevel::standard), Palette::green());
    EXPECT_EQ(accent(ProtectionLevel::enhanced), Palette::blue());
    EXPECT_EQ(accent(ProtectionLevel::strict), Palette::indigo());
    EXPECT_EQ(accent(ProtectionLevel::lockdown), Palette::orange());
    EXPECT_EQ(accent(ProtectionLevel::custom), Palette::slate());
}

TEST(CompactCount, ShortFormsWithAtMostThreeSignificantDigits)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Three significant digits are kept and trailing zeros dropped: 12345 gives 12.3K. 999999
    // rounds to 1000K, which carries over to 1M.
    const struct {
        std::int64_t value;
        const char* text;
    } rows[] = {
        {0, "0"},          {7, "7"},           {42, "42"},          {999, "999"},           {1000, "1K"},
        {1234, "1.23K"},   {12345, "12.3K"},   {999999, "1M"},      {1500000, "1.5M"},      {2000000000, "2B"},
        {-1234, "-1.23K"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(compactCount(row.value, english).toStdString(), row.text) << row.value;
}

TEST(CompactCount, FollowsTheLocale)
{
    // German has no short form for thousands: three significant digits remain.
    EXPECT_EQ(compactCount(1234, QLocale(QLocale::German, QLocale::Germany)), QStringLiteral("1230"));
    // German brings a decimal comma and a no-break space before the unit.
    EXPECT_EQ(compactCount(1500000, QLocale(QLocale::German, QLocale::Germany)), QString::fromUtf8("1,5\u00A0Mio."));
    // The default locale is read on every call.
    const QLocale saved;
    // No locale is passed from here on, so a cached first locale would fail the second of the two
    // checks.
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    EXPECT_EQ(compactCount(12345), QString::fromUtf8("12,3\u00A0k"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(compactCount(12345), QStringLiteral("12.3K"));
    // EXPECT does not leave the test, so this also runs after a mismatch.
    QLocale::setDefault(saved);
}

} // namespace
