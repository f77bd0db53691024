#pragma once

#include "core/ProtectionLevel.h"

#include <QStringList>
#include <QWidget>

#include <functional>

namespace ovelix {

class HalvonModel;
class QueuedRefresh;

// The tray panel: status card with the protection switch, pauses for the
// whole computer and for single sites, the update banner, the statistics,
// the level buttons, the element picker and filter update, and the footer.
class HalvonMenuPanel : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openMainWindow; // show, raise and activate the main window
        std::function<void()> quit;           // end the application (shutdown runs once)
        std::function<void()> activate;       // bring the application forward
    };

    HalvonMenuPanel(HalvonModel& model, Actions actions, QWidget* parent = nullptr);

    void refresh();
    QueuedRefresh& refresher() const { return *m_refresh; }

private:
    HalvonModel& m_model;
    Actions m_actions;
    QueuedRefresh* m_refresh;
};

} // namespace ovelix
