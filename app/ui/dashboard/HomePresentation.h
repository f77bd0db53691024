#pragma once

#include "app/engine/EngineState.h"

#include <QColor>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace ovelix {

// One statistics category of the Home view and the panel.
struct StatSlice {
    QString id;
    QString label;
    QString symbol;
    qint64 count = 0;
    QColor color;
};

// What the Home view shows of the engine, decided from its last state (none
// until its first reply) and whether it runs.
struct HomePresentation {
    struct App {
        QString name;
        QString path;
        qint64 blocked = 0;
        qint64 requests = 0;
    };

    qint64 blocked = 0;
    qint64 requests = 0;
    qint64 pagesFiltered = 0;
    std::array<StatSlice, 3> slices;
    QString rulesSummary;       // "12.3K rules"; empty without a state
    std::vector<App> mostBlocked; // the engine's first three apps with blocked requests
    QString pickerTitle;
    bool pickerEnabled = false;
    bool pickerArmed = false;
    QString updateTitle;
    bool updateEnabled = false;
    bool trustEnabled = false; // the certificate's file is known only from a state

    static HomePresentation of(const EngineState* state, bool running);

    // Ads (ads + annoyances), trackers (privacy), threats (security +
    // parental + dns); every count 0 without a state.
    static std::array<StatSlice, 3> slicesOf(const EngineState* state);
    // The width of each slice's capsule in a bar `width` wide: none for a
    // slice with no count (or no requests), at least 4 otherwise.
    static std::array<std::optional<double>, 3> barWidths(const std::array<StatSlice, 3>& slices, qint64 requests,
                                                          double width);
    static bool showsCertificateCard(bool httpsFiltering, bool certificateChecked, bool certificateTrusted);
};

} // namespace ovelix
