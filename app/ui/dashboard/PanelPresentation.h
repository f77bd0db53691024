#pragma once

#include "app/engine/EngineState.h"
#include "app/shell/HalvonModelStatus.h"
#include "core/ProtectionLevel.h"

#include <QColor>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// What the tray panel shows, decided from the model and the engine's last
// state without drawing.
struct PanelPresentation {
    enum class PauseAction { resumeNow, pause5Minutes, pause1Hour, pauseUntilMorning };
    struct PauseButton {
        QString title;
        QString symbol;
        PauseAction action;
    };
    struct UpdateBanner {
        QString text; // "Ovelix 2.1 is ready"
        QString pill; // "Restart" or "Update"
        bool ready = false;
    };
    struct Tile {
        QString label;
        qint64 value = 0;
        QColor color;
        QColor ink;
    };
    struct Actions {
        bool pickerArmed = false;
        QString pickerTitle;
        bool pickerEnabled = false;
        QString updateTitle;
        bool updateEnabled = false;
    };

    // Pauses and sites are offered only while protected or paused.
    static bool showsPauseControls(HalvonModelStatus::Kind kind);
    static std::vector<PauseButton> pauseButtons(HalvonModelStatus::Kind kind);
    // The newest recent sites, neither paused nor allowlisted, at most two.
    static QStringList offeredSites(const QStringList& recentSites, const std::vector<std::string>& pausedSites,
                                    const std::vector<std::string>& allowlist);
    static std::optional<UpdateBanner> updateBanner(const std::optional<QString>& readyVersion,
                                                    const std::optional<QString>& availableVersion);
    // Ads, Trackers, Threats; 0 each without a state.
    static std::array<Tile, 3> tiles(const EngineState* state);
    static Actions actions(const EngineState* state, bool running);
};

} // namespace ovelix
