/*
 * Decides the tray panel's contents from plain values: which pauses and sites to offer, the update
 * banner's wording, the tiles and the action buttons. The functions are independent of each other
 * and keep no state. Statistics come from HomePresentation::slicesOf(), so the panel and the Home
 * view group counts alike.
 */
#include "app/ui/dashboard/PanelPresentation.h"

#include "app/ui/common/Palette.h"
#include "app/ui/dashboard/HomePresentation.h"

#include <algorithm>

namespace ovelix {

using Kind = HalvonModelStatus::Kind;

bool PanelPresentation::showsPauseControls(Kind kind)
{
    return kind == Kind::protectedStatus || kind == Kind::paused;
}

// Both non-empty sets hold three buttons, matching the three button slots of HalvonMenuPanel. The
// kinds covered must agree with showsPauseControls(); any other kind gives an empty list.
std::vector<PanelPresentation::PauseButton> PanelPresentation::pauseButtons(Kind kind)
{
    if (kind == Kind::paused)
        return {{QStringLiteral("Resume now"), QStringLiteral("play.fill"), PauseAction::resumeNow},
                {QStringLiteral("+5 min"), QStringLiteral("plus"), PauseAction::pause5Minutes},
                {QStringLiteral("+1 hour"), QStringLiteral("plus"), PauseAction::pause1Hour}};
    if (kind == Kind::protectedStatus)
        return {{QStringLiteral("5 min"), QStringLiteral("pause.fill"), PauseAction::pause5Minutes},
                {QStringLiteral("1 hour"), QStringLiteral("pause.fill"), PauseAction::pause1Hour},
                {QStringLiteral("Until tomorrow"), QStringLiteral("moon.fill"), PauseAction::pauseUntilMorning}};
    return {};
}

// Keeps the order of recentSites, so the newest come first only if the caller passes them that
// way. With recent a, b, c, d and b paused, the result is a, c. Names are compared exactly, with
// no matching of subdomains.
QStringList PanelPresentation::offeredSites(const QStringList& recentSites, const std::vector<std::string>& pausedSites,
                                            const std::vector<std::string>& allowlist)
{
    QStringList offered;
    for (const QString& host : recentSites) {
        const std::string name = host.toStdString();
        if (std::find(pausedSites.begin(), pausedSites.end(), name) != pausedSites.end())
            continue;
        if (std::find(allowlist.begin(), allowlist.end(), name) != allowlist.end())
            continue;
        offered.push_back(host);
        if (offered.size() == 2)
            break;
    }
    return offered;
}

// A ready version wins over an available one: ready 2.1 with available 2.2 gives "Ovelix 2.1 is
// ready" and "Restart". Without either there is no banner.
std::optional<PanelPresentation::UpdateBanner> PanelPresentation::updateBanner(
    const std::optional<QString>& readyVersion, const std::optional<QString>& availableVersion)
{
    const std::optional<QString> version = readyVersion ? readyVersion : availableVersion;
    if (!version)
        return std::nullopt;
    const bool ready = readyVersion.has_value();
    return UpdateBanner{QStringLiteral("Ovelix ") + *version + QStringLiteral(" is ") +
                            (ready ? QStringLiteral("ready") : QStringLiteral("available")),
                        ready ? QStringLiteral("Restart") : QStringLiteral("Update"), ready};
}

std::array<PanelPresentation::Tile, 3> PanelPresentation::tiles(const EngineState* state)
{
    const auto slices = HomePresentation::slicesOf(state);
    // The indexes rely on the order slicesOf() returns. The amber tile takes a cocoa ink where the
    // others use white.
    return {{
        {QStringLiteral("Ads"), slices[0].count, Palette::coral(), Qt::white},
        {QStringLiteral("Trackers"), slices[1].count, Palette::indigo(), Qt::white},
        {QStringLiteral("Threats"), slices[2].count, Palette::amber(), Palette::cocoa()},
    }};
}

// Same enabling rules as HomePresentation::of(), with shorter titles to suit the panel.
PanelPresentation::Actions PanelPresentation::actions(const EngineState* state, bool running)
{
    Actions a;
    a.pickerArmed = state && state->pickerArmed;
    const bool updating = state && state->updating;
    a.pickerTitle = a.pickerArmed ? QStringLiteral("Go to browser\u2026") : QStringLiteral("Hide element");
    a.pickerEnabled = running;
    a.updateTitle = updating ? QStringLiteral("Updating\u2026") : QStringLiteral("Update filters");
    a.updateEnabled = running && !updating;
    return a;
}

} // namespace ovelix
