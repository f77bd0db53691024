#pragma once

#include "app/shell/HalvonSection.h"

#include <QScrollArea>

#include <array>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ovelix {

class BoldSwitch;
class Card;
class CategoryBar;
class ColorTile;
class HalvonModel;
class HomeRow;
class PillButton;
class QueuedRefresh;
class RoundedPanel;
class SymbolBadge;

// The Home tab: status card with the protection switch, the certificate
// warning, the blocking statistics, the most-blocked apps and the actions.
// It shows what the model and the engine's last state say and changes
// nothing except through the model, the section binding and engine requests.
class HalvonHomeView : public QScrollArea {
    Q_OBJECT
public:
    // Writing a section opens that settings page in the main window.
    using SelectSection = std::function<void(std::optional<HalvonSection>)>;

    HalvonHomeView(HalvonModel& model, SelectSection select, QWidget* parent = nullptr);

    void refresh();
    QueuedRefresh& refresher() const { return *m_refresh; }

private:
    QWidget* makeHero();
    QWidget* makeCertificateCard();
    QWidget* makeStatistics();
    QWidget* makeMostBlocked();
    QWidget* makeActions();

    HalvonModel& m_model;
    SelectSection m_select;
    QueuedRefresh* m_refresh;

    RoundedPanel* m_hero = nullptr;
    SymbolBadge* m_statusIcon = nullptr;
    QLabel* m_statusTitle = nullptr;
    QLabel* m_statusDetail = nullptr;
    BoldSwitch* m_switch = nullptr;
    PillButton* m_finishSetup = nullptr;
    Card* m_certificateCard = nullptr;
    QPushButton* m_trust = nullptr;
    QLabel* m_blocked = nullptr;
    QLabel* m_requests = nullptr;
    CategoryBar* m_bar = nullptr;
    std::array<ColorTile*, 4> m_tiles{};
    Card* m_mostBlockedCard = nullptr;
    QVBoxLayout* m_appRows = nullptr;
    HomeRow* m_pickerRow = nullptr;
    HomeRow* m_updateRow = nullptr;
    bool m_pickerArmed = false;
    QString m_appRowsKey;
};

} // namespace ovelix
