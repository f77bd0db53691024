/*
 * Checks what the panel shows: pause buttons for a status kind, sites offered from the recent
 * ones, the update banner, the counter tiles and the two action buttons. Each comes from a static
 * function whose result depends on its arguments here, so the tests need no fixture and share no
 * state. Tiles and actions also accept a null engine state.
 */
#include "app/ui/dashboard/PanelPresentation.h"

#include "app/ui/common/Palette.h"

#include <gtest/gtest.h>

using namespace ovelix;
using Kind = HalvonModelStatus::Kind;
using Action = PanelPresentation::PauseAction;

namespace {

TEST(PanelPresentation, PauseButtonsOnlyWhileProtectedOrPaused)
{
    // In these four kinds there is nothing to pause or resume, so the flag and the list must
    // agree: no controls and no buttons.
    for (Kind kind : {Kind::starting, Kind::off, Kind::needsSetup, Kind::failed}) {
        EXPECT_FALSE(PanelPresentation::showsPauseControls(kind));
        EXPECT_TRUE(PanelPresentation::pauseButtons(kind).empty());
    }
    // While paused, the list starts with resuming and the other two buttons extend the pause,
    // hence the plus signs. The order matters, as the buttons are compared by index; the ASSERT on
    // the size keeps those accesses in range.
    const auto paused = PanelPresentation::pauseButtons(Kind::paused);
    ASSERT_EQ(paused.size(), 3u);
    EXPECT_EQ(paused[0].title, "Resume now");
    EXPECT_EQ(paused[0].symbol, "play.fill");
    EXPECT_EQ(paused[0].action, Action::resumeNow);
    EXPECT_EQ(paused[1].title, "+5 min");
    EXPECT_EQ(paused[1].symbol, "plus");
    EXPECT_EQ(paused[1].action, Action::pause5Minutes);
    EXPECT_EQ(paused[2].title, "+1 hour");
    EXPECT_EQ(paused[2].action, Action::pause1Hour);

    // While protected there is nothing to resume, so the same durations appear without the plus
    // and the third place goes to the pause until morning.
    const auto on = PanelPresentation::pauseButtons(Kind::protectedStatus);
    ASSERT_EQ(on.size(), 3u);
    EXPECT_EQ(on[0].title, "5 min");
    EXPECT_EQ(on[0].symbol, "pause.fill");
    EXPECT_EQ(on[1].title, "1 hour");
    EXPECT_EQ(on[2].title, "Until tomorrow");
    EXPECT_EQ(on[2].symbol, "moon.fill");
    EXPECT_EQ(on[2].action, Action::pauseUntilMorning);
}

TEST(PanelPresentation, OfferedSites)
{
    // Sites that are paused or allowlisted are taken out of the recent ones and the order is kept.
    // In the first row "d.com" is missing although it is in neither list, so the offer is limited
    // in length. A paused site that is not recent, like "x.com", has no effect.
    const struct {
        QStringList recent;
        std::vector<std::string> paused, allowlist;
        QStringList offered;
    } rows[] = {
        {{"a.com", "b.com", "c.com", "d.com"}, {"b.com"}, {}, {"a.com", "c.com"}},
        {{"a.com", "b.com"}, {}, {"a.com", "b.com"}, {}},
        {{"a.com"}, {}, {}, {"a.com"}},
        {{}, {"x.com"}, {}, {}},
        {{"A.com", "a.com", "b.com"}, {}, {"a.com"}, {"A.com", "b.com"}}, // exact comparison
    };
    for (const auto& row : rows)
        EXPECT_EQ(PanelPresentation::offeredSites(row.recent, row.paused, row.allowlist), row.offered)
            << row.recent.join(',').toStdString();
}

TEST(PanelPresentation, UpdateBannerNamesTheReadyVersionFirst)
{
    EXPECT_EQ(PanelPresentation::updateBanner(std::nullopt, std::nullopt), std::nullopt);
    auto b = PanelPresentation::updateBanner(std::nullopt, QStringLiteral("2.1"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->text, "Ovelix 2.1 is available");
    EXPECT_EQ(b->pill, "Update");
    EXPECT_FALSE(b->ready);
    // The first argument is the version that is ready, the second the one that is available. The
    // ready one wins even when the available one is newer, and the pill then offers a restart
    // instead of an update.
    b = PanelPresentation::updateBanner(QStringLiteral("2.0"), QStringLiteral("2.1"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->text, "Ovelix 2.0 is ready");
    EXPECT_EQ(b->pill, "Restart");
    EXPECT_TRUE(b->ready);
}

TEST(PanelPresentation, TilesAndActions)
{
    auto tiles = PanelPresentation::tiles(nullptr);
    EXPECT_EQ(tiles[0].label, "Ads");
    EXPECT_EQ(tiles[1].label, "Trackers");
    EXPECT_EQ(tiles[2].label, "Threats");
    // The threats tile has dark ink where the ads tile has white, so the ink belongs to the tile
    // and is not shared.
    EXPECT_EQ(tiles[2].ink, Palette::cocoa());
    EXPECT_EQ(tiles[0].ink, QColor(Qt::white));
    for (const auto& t : tiles)
        EXPECT_EQ(t.value, 0);

    EngineState state;
    // Ads are 1 + 5 = 6, trackers 2 and threats 3 + 4 = 7. The numbers are small and mostly
    // different so that a wrong counter shows up in the sum.
    state.stats = {10, 9, 1, 2, 3, 4, 5, std::nullopt, 0};
    tiles = PanelPresentation::tiles(&state);
    EXPECT_EQ(tiles[0].value, 6);
    EXPECT_EQ(tiles[1].value, 2);
    EXPECT_EQ(tiles[2].value, 7) << "security + parental without dns";

    auto a = PanelPresentation::actions(nullptr, true);
    EXPECT_EQ(a.pickerTitle, "Hide element");
    EXPECT_EQ(a.updateTitle, "Update filters");
    EXPECT_TRUE(a.pickerEnabled);
    EXPECT_TRUE(a.updateEnabled);
    a = PanelPresentation::actions(nullptr, false);
    EXPECT_FALSE(a.pickerEnabled);
    EXPECT_FALSE(a.updateEnabled);
    // Arming the picker changes its title but leaves it enabled, whereas a running update disables
    // its button so that it cannot be started again from here.
    state.pickerArmed = true;
    state.updating = true;
    a = PanelPresentation::actions(&state, true);
    EXPECT_EQ(a.pickerTitle, QString::fromUtf8("Go to browser\u2026"));
    EXPECT_EQ(a.updateTitle, QString::fromUtf8("Updating\u2026"));
    EXPECT_TRUE(a.pickerEnabled);
    EXPECT_FALSE(a.updateEnabled);
    EXPECT_TRUE(a.pickerArmed);
}

} // namespace
