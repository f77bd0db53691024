/*
 * Turns the engine's last state into plain values for display, without touching widgets.
 * slicesOf() groups the raw counters into three categories; of() uses it and adds totals, the top
 * apps and button states, while barWidths() scales the slices for drawing. A null state is
 * accepted throughout and gives zeros, empty texts or disabled actions.
 */
#include "app/ui/dashboard/HomePresentation.h"

#include "app/ui/common/CompactCount.h"
#include "app/ui/common/Palette.h"
#include "core/Saturating.h"

#include <algorithm>

namespace ovelix {

// The order ads, trackers, threats is part of the contract: PanelPresentation::tiles() picks the
// slices by index.
std::array<StatSlice, 3> HomePresentation::slicesOf(const EngineState* state)
{
    const EngineState::Stats stats = state ? state->stats : EngineState::Stats{};
    // The sums saturate instead of overflowing, and a missing dns count adds 0.
    const qint64 threats =
        saturatingAdd(saturatingAdd(stats.security, stats.parental), stats.dns.value_or(0));
    return {{
        {QStringLiteral("ads"), QStringLiteral("Ads blocked"), QStringLiteral("rectangle.slash"),
         saturatingAdd(stats.ads, stats.annoyances), Palette::coral()},
        {QStringLiteral("trackers"), QStringLiteral("Trackers blocked"), QStringLiteral("eye.slash.fill"),
         stats.privacy, Palette::indigo()},
        {QStringLiteral("threats"), QStringLiteral("Threats blocked"), QStringLiteral("exclamationmark.octagon.fill"),
         threats, Palette::amber()},
    }};
}

HomePresentation HomePresentation::of(const EngineState* state, bool running)
{
    HomePresentation p;
    p.slices = slicesOf(state);
    if (state) {
        p.blocked = state->stats.blocked;
        p.requests = state->stats.requests;
        p.pagesFiltered = state->stats.pagesFiltered;
        p.rulesSummary =
            compactCount(saturatingAdd(state->filters.networkFilters, state->filters.cosmeticFilters)) +
            QStringLiteral(" rules");
        // Apps are taken in the engine's order without sorting: blocked counts 0, 9, 4, 7, 2 give
        // 9, 4, 7.
        for (const EngineState::ClientApp& app : state->apps) {
            if (app.blocked <= 0)
                continue;
            p.mostBlocked.push_back({app.name, app.path, app.blocked, app.requests});
            if (p.mostBlocked.size() == 3)
                break;
        }
    }
    p.pickerArmed = state && state->pickerArmed;
    const bool updating = state && state->updating;
    p.pickerTitle = p.pickerArmed ? QStringLiteral("Waiting for you to switch to your browser\u2026")
                                  : QStringLiteral("Hide an element on a page");
    p.pickerEnabled = running;
    p.updateTitle = updating ? QStringLiteral("Updating filters\u2026") : QStringLiteral("Update filters now");
    // A running update disables its button, while the picker depends on the engine running alone.
    p.updateEnabled = running && !updating;
    p.trustEnabled = state != nullptr;
    return p;
}

// With width 200 and 1000 requests, a count of 250 gives 50, while a count of 5 gives 1 and is
// raised to 4. The test for requests above 0 also prevents a division by zero.
std::array<std::optional<double>, 3> HomePresentation::barWidths(const std::array<StatSlice, 3>& slices,
                                                                 qint64 requests, double width)
{
    std::array<std::optional<double>, 3> widths;
    for (std::size_t i = 0; i < slices.size(); ++i)
        if (slices[i].count > 0 && requests > 0)
            widths[i] = std::max(width * double(slices[i].count) / double(requests), 4.0);
    return widths;
}

bool HomePresentation::showsCertificateCard(bool httpsFiltering, bool certificateChecked, bool certificateTrusted)
{
    // Until the certificate has been checked, "not trusted" may just mean "not known yet", so the
    // card stays hidden.
    return httpsFiltering && certificateChecked && !certificateTrusted;
}

} // namespace ovelix
