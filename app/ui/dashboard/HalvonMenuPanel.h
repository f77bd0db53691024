#pragma once

#include "app/ui/dashboard/PanelPresentation.h"
#include "core/ProtectionLevel.h"

#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>

class QLabel;
class QTimer;
class QVBoxLayout;

namespace ovelix {

class BoldSwitch;
class HalvonModel;
class MiniTile;
class PillButton;
class QueuedRefresh;
class RoundedPanel;
class ShrinkLabel;
class SymbolBadge;

// The tray panel: status card with the protection switch, pauses for the
// whole computer and for single sites, the update banner, the statistics,
// the level buttons, the element picker and filter update, and the footer.
// It holds no state of its own; a one-second timer, running only while the
// panel is shown, keeps the pause countdown current.
class HalvonMenuPanel : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openMainWindow; // show, raise and activate the main window
        std::function<void()> quit;           // end the application (shutdown runs once)
        std::function<void()> activate;       // bring the application forward
    };

    HalvonMenuPanel(HalvonModel& model, Actions actions, QWidget* parent = nullptr);

    void openMainWindow();
    // The switch: protection on or off, then the main window when the
    // model asks for the setup sheet.
    void setProtection(bool on);
    void finishSetup();
    // Ends the whole-computer pause (protection itself stays as it was).
    void resumeNow();
    QStringList offeredSites() const;
    void installOrCheckUpdate(bool ready);

    void refresh();
    // Recomputes the title only (the countdown), once a second while shown.
    void tick();
    QueuedRefresh& refresher() const { return *m_refresh; }
    QTimer* timeline() const { return m_timeline; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* makeStatusCard();
    QWidget* makePauseControls();
    QWidget* makeUpdateBanner();
    QWidget* makeStatistics();
    QWidget* makeLevelRow();
    QWidget* makeActions();
    QWidget* makeFooter();
    void rebuildSites();

    HalvonModel& m_model;
    Actions m_actions;
    QueuedRefresh* m_refresh;
    QTimer* m_timeline;

    RoundedPanel* m_card = nullptr;
    SymbolBadge* m_statusIcon = nullptr;
    ShrinkLabel* m_title = nullptr;
    QLabel* m_detail = nullptr;
    BoldSwitch* m_switch = nullptr;
    PillButton* m_finishSetup = nullptr;
    QWidget* m_pauseControls = nullptr;
    std::array<PillButton*, 3> m_pauseButtons{};
    std::array<PanelPresentation::PauseAction, 3> m_pauseActions{};
    RoundedPanel* m_siteList = nullptr;
    QVBoxLayout* m_siteRows = nullptr;
    QWidget* m_banner = nullptr;
    QLabel* m_bannerText = nullptr;
    PillButton* m_bannerPill = nullptr;
    bool m_bannerReady = false;
    QLabel* m_blocked = nullptr;
    QLabel* m_requests = nullptr;
    std::array<MiniTile*, 3> m_tiles{};
    QLabel* m_customNote = nullptr;
    std::array<PillButton*, 4> m_levels{};
    PillButton* m_picker = nullptr;
    PillButton* m_update = nullptr;
    bool m_pickerArmed = false;
    QString m_sitesKey;
};

} // namespace ovelix
