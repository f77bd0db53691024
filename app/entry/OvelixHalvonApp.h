#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

class QAction;
class QMainWindow;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace ovelix {

class HalvonMenuPanel;
class HalvonModel;
class HalvonRootView;
class SignalWatcher;

// The running application: the one model, the main window with its menu,
// the tray icon with its panel, and the end of the process. Quitting by any
// road (menu, panel, session end, SIGTERM/SIGINT/SIGHUP) shuts the model
// down once, when the main window had started it.
class OvelixHalvonApp final : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Whether to look for a tray; tests and desktops without one run
        // with the main window alone.
        bool useTray = true;
        // Print status lines on standard error ("engine: running",
        // "status: protected", "window: shown"), for scripts and benchmarks.
        bool statusLog = false;
    };

    OvelixHalvonApp(std::unique_ptr<HalvonModel> model, Options options, QObject* parent = nullptr);
    ~OvelixHalvonApp() override;

    HalvonModel& model() const { return *m_model; }
    QMainWindow* mainWindow() const { return m_window; }
    HalvonRootView* rootView() const { return m_root; }
    QWidget* panelWindow() const { return m_panelWindow; }
    HalvonMenuPanel* panel() const { return m_panel; }
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    QAction* checkForUpdatesAction() const { return m_checkForUpdates; }
    QAction* updateFiltersAction() const { return m_updateFilters; }
    QAction* quitAction() const { return m_quit; }
    bool modelHandedOver() const { return m_handedOver; }
    bool hasShutDown() const { return m_shutDown; }

    // Show, raise and activate the main window.
    void showMainWindow();
    // Starts the model without mapping the main window: the application
    // runs in the tray.
    void startInBackground();
    // Opens the panel beside the tray icon (or under the cursor without one).
    void showPanel();
    // Ends the event loop; the model shuts down on the way out.
    void quit();
    // Runs the model's shutdown once, and only when the window started it.
    void shutdownOnce();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startModel();
    void buildMenu();
    void logStatus();
    void log(const QString& line) const;
    void buildTray(bool useTray);
    void refreshTray();

    std::unique_ptr<HalvonModel> m_model;
    QMainWindow* m_window = nullptr;
    HalvonRootView* m_root = nullptr;
    QWidget* m_panelWindow = nullptr;
    HalvonMenuPanel* m_panel = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_appMenu = nullptr;
    QAction* m_checkForUpdates = nullptr;
    QAction* m_updateFilters = nullptr;
    QAction* m_showPanel = nullptr;
    QAction* m_quit = nullptr;
    SignalWatcher* m_signals = nullptr;
    QString m_traySymbol;
    bool m_statusLog = false;
    QString m_loggedEngine;
    QString m_loggedStatus;
    bool m_handedOver = false;
    bool m_shutDown = false;
};

} // namespace ovelix
