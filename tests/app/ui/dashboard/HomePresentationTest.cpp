/*
 * Checks the values the home page shows, computed from an engine state that may be null and a flag
 * for whether the engine runs. HomePresentation::of() builds the whole set, while the slices, bar
 * widths and certificate card have static functions that are called here directly. No widget is
 * involved. The number texts depend on the default locale, which the fixture fixes before each
 * test.
 */
#include "app/ui/dashboard/HomePresentation.h"

#include "app/ui/common/Palette.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <limits>

using namespace ovelix;

namespace {

EngineState::ClientApp app(const char* name, qint64 requests, qint64 blocked)
{
    return {QString::fromLatin1(name), QStringLiteral("/usr/bin/") + QString::fromLatin1(name), requests, blocked};
}

// The presentation functions take no locale, so the default one decides how "62.2K" is written.
// QLocale::setDefault() works for the whole process and is not undone afterwards.
struct Locale : ::testing::Test {
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

TEST_F(Locale, WithoutStateEverythingReadsZeroAndFollowsThePhase)
{
    // A null state must give zeros and an empty rules summary, not "0 rules". The buttons depend
    // on the running flag alone here, so they can be enabled before a state has arrived.
    for (bool running : {false, true}) {
        const HomePresentation p = HomePresentation::of(nullptr, running);
        EXPECT_EQ(p.blocked, 0);
        EXPECT_EQ(p.requests, 0);
        EXPECT_EQ(p.pagesFiltered, 0);
        for (const StatSlice& s : p.slices)
            EXPECT_EQ(s.count, 0);
        EXPECT_EQ(p.rulesSummary, "");
        EXPECT_TRUE(p.mostBlocked.empty());
        EXPECT_FALSE(p.trustEnabled);
        EXPECT_EQ(p.pickerTitle, "Hide an element on a page");
        EXPECT_EQ(p.updateTitle, "Update filters now");
        EXPECT_EQ(p.pickerEnabled, running);
        EXPECT_EQ(p.updateEnabled, running);
    }
}

TEST_F(Locale, SlicesGroupTheEngineCounters)
{
    EngineState state;
    // Ads are 100 + 20 = 120, trackers 120 and threats 30 + 7 = 37. The unset dns count adds
    // nothing until it is set to 5 below, which makes the threats 42.
    state.stats = {1000, 400, 100, 120, 30, 7, 20, std::nullopt, 9};
    auto slices = HomePresentation::slicesOf(&state);
    const struct {
        const char *id, *label, *symbol;
        qint64 count;
        const QColor& colour;
    } rows[] = {
        {"ads", "Ads blocked", "rectangle.slash", 120, Palette::coral()},
        {"trackers", "Trackers blocked", "eye.slash.fill", 120, Palette::indigo()},
        {"threats", "Threats blocked", "exclamationmark.octagon.fill", 37, Palette::amber()},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(slices[i].id, rows[i].id);
        EXPECT_EQ(slices[i].label, rows[i].label);
        EXPECT_EQ(slices[i].symbol, rows[i].symbol);
        EXPECT_EQ(slices[i].count, rows[i].count) << rows[i].id;
        EXPECT_EQ(slices[i].color, rows[i].colour);
    }
    state.stats.dns = 5;
    EXPECT_EQ(HomePresentation::slicesOf(&state)[2].count, 42);
    // Sums never wrap.
    state.stats.ads = std::numeric_limits<qint64>::max();
    // The ads slice adds a second, non-zero counter to this maximum, so a plain sum would
    // overflow; the result has to stay at the limit.
    EXPECT_EQ(HomePresentation::slicesOf(&state)[0].count, std::numeric_limits<qint64>::max());
}

TEST_F(Locale, RowsFollowTheEngineState)
{
    EngineState state;
    // Network and cosmetic filters are counted together: 61234 + 1000 = 62234, shown as "62.2K
    // rules".
    state.filters.networkFilters = 61234;
    state.filters.cosmeticFilters = 1000;
    // The titles follow the armed and updating flags even when the engine is stopped. The picker
    // button needs a running engine, armed or not; the update button also needs that no update is
    // under way.
    const struct {
        bool running, updating, armed;
        const char *picker, *update;
        bool pickerEnabled, updateEnabled;
    } rows[] = {
        {true, false, false, "Hide an element on a page", "Update filters now", true, true},
        {true, true, false, "Hide an element on a page", "Updating filters\u2026", true, false},
        {true, false, true, "Waiting for you to switch to your browser\u2026", "Update filters now", true, true},
        {false, false, true, "Waiting for you to switch to your browser\u2026", "Update filters now", false, false},
        {false, true, false, "Hide an element on a page", "Updating filters\u2026", false, false},
    };
    for (const auto& row : rows) {
        state.updating = row.updating;
        state.pickerArmed = row.armed;
        const HomePresentation p = HomePresentation::of(&state, row.running);
        EXPECT_EQ(p.pickerTitle, QString::fromUtf8(row.picker));
        EXPECT_EQ(p.updateTitle, QString::fromUtf8(row.update));
        EXPECT_EQ(p.pickerEnabled, row.pickerEnabled);
        EXPECT_EQ(p.updateEnabled, row.updateEnabled);
        EXPECT_EQ(p.pickerArmed, row.armed);
        EXPECT_EQ(p.rulesSummary, "62.2K rules");
        EXPECT_TRUE(p.trustEnabled);
    }
}

TEST_F(Locale, MostBlockedKeepsTheEnginesFirstThreeWithBlockedRequests)
{
    EngineState state;
    // The state's order is kept and nothing is sorted by count: "a" and "d" drop out with 0
    // blocked, then "b", "c" and "e" fill the three places, and "f" is left out although its 7 is
    // the highest count.
    state.apps = {app("a", 10, 0), app("b", 10, 2), app("c", 10, 1), app("d", 9, 0), app("e", 30, 5),
                  app("f", 40, 7)};
    const HomePresentation p = HomePresentation::of(&state, true);
    ASSERT_EQ(p.mostBlocked.size(), 3u);
    EXPECT_EQ(p.mostBlocked[0].name, "b");
    EXPECT_EQ(p.mostBlocked[1].name, "c");
    EXPECT_EQ(p.mostBlocked[2].name, "e");
    state.apps = {app("a", 10, 0)};
    EXPECT_TRUE(HomePresentation::of(&state, true).mostBlocked.empty());
}

TEST_F(Locale, BarCapsulesAreProportionalWithAFloorOfFour)
{
    std::array<StatSlice, 3> slices;
    slices[0].count = 500;
    slices[1].count = 0;
    slices[2].count = 1;
    // Width is count / total * available: 500 / 1000 * 400 = 200. A count of 1 would get 0.4 and
    // is raised to 4.
    auto widths = HomePresentation::barWidths(slices, 1000, 400);
    EXPECT_EQ(widths[0], 200.0);
    EXPECT_EQ(widths[1], std::nullopt) << "a slice with no count draws nothing";
    EXPECT_EQ(widths[2], 4.0) << "a tiny count still shows";
    // With a total of 0 there is no share to compute, so even the slice with 500 gets no width.
    widths = HomePresentation::barWidths(slices, 0, 400);
    for (const auto& w : widths)
        EXPECT_EQ(w, std::nullopt);
}

// The arguments are HTTPS filtering on, trust evaluated, and trusted. The card needs the first two
// true and the third false, so an unknown trust result does not bring it up.
TEST_F(Locale, CertificateCardOnlyAfterACheckFoundNoTrust)
{
    EXPECT_TRUE(HomePresentation::showsCertificateCard(true, true, false));
    EXPECT_FALSE(HomePresentation::showsCertificateCard(true, false, false)) << "never evaluated";
    EXPECT_FALSE(HomePresentation::showsCertificateCard(true, true, true));
    EXPECT_FALSE(HomePresentation::showsCertificateCard(false, true, false)) << "HTTPS filtering off";
}

} // namespace
