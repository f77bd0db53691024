/*
 * Builds the main window, its menu, the status panel and the tray icon around one model, then
 * carries requests between them. The constructor wires everything but leaves the model stopped;
 * the root view's first showing or a background start reaches it through startModel(), which marks
 * it as handed over. From then on the model's change signal drives the tray icon and the status
 * log, and both remember their last value so repeated signals cost nothing. The ways to end meet
 * in shutdownOnce(), where one flag stops a second run and the other skips a model that was not
 * started.
 */
#include "app/entry/OvelixHalvonApp.h"

#include "app/entry/HalvonRootView.h"
#include "app/entry/SignalWatcher.h"
#include "app/shell/HalvonModel.h"
#include "app/ui/common/Symbols.h"
#include "app/ui/dashboard/EngineActions.h"
#include "app/ui/dashboard/HalvonMenuPanel.h"
#include "app/ui/dashboard/StatusPresentation.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <csignal>
#include <cstdio>

namespace ovelix {

// The order matters: the root view and the panel take a reference to the model, so it is moved in
// first, and buildMenu() needs the window that is created here. The windows have no parent, so the
// destructor deletes them itself.
OvelixHalvonApp::OvelixHalvonApp(std::unique_ptr<HalvonModel> model, Options options, QObject* parent)
    : QObject(parent), m_model(std::move(model))
{
    // Closing the main window leaves the application, its poll and the engine running.
    QApplication::setQuitOnLastWindowClosed(false);

    m_statusLog = options.statusLog;
    m_window = new QMainWindow;
    m_window->installEventFilter(this);
    m_window->setObjectName(QStringLiteral("main"));
    m_window->setWindowTitle(QStringLiteral("Ovelix"));
    m_window->resize(1020, 700);
    m_root = new HalvonRootView(*m_model);
    m_window->setCentralWidget(m_root);
    // Connected before anything can show the window, since this signal is what starts the model in
    // a normal launch.
    connect(m_root, &HalvonRootView::firstShown, this, &OvelixHalvonApp::startModel);

    // A popup closes by itself when the user clicks outside it, so there is no code here for
    // losing the focus.
    m_panelWindow = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    m_panelWindow->setObjectName(QStringLiteral("panelWindow"));
    auto* layout = new QVBoxLayout(m_panelWindow);
    layout->setContentsMargins(0, 0, 0, 0);
    // Ties the popup's size to the panel's size hint, so it grows and shrinks with the content and
    // cannot be resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The first callback hides the popup before the main window comes up; the third shows the
    // window and leaves the popup to itself.
    m_panel = new HalvonMenuPanel(*m_model,
                                  {[this] {
                                       m_panelWindow->hide();
                                       showMainWindow();
                                   },
                                   [this] { quit(); }, [this] { showMainWindow(); }},
                                  m_panelWindow);
    layout->addWidget(m_panel);

    buildMenu();
    buildTray(options.useTray);

    connect(&m_model->updates(), &UpdateController::activationRequested, this, &OvelixHalvonApp::showMainWindow);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &OvelixHalvonApp::shutdownOnce);
    // The desktop session ending asks every program to save and quit.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { shutdownOnce(); });
    // SIGTERM, SIGINT and SIGHUP arrive as an ordinary Qt signal, so quit() runs from the event
    // loop and not inside a signal handler.
    m_signals = new SignalWatcher({SIGTERM, SIGINT, SIGHUP}, this);
    connect(m_signals, &SignalWatcher::received, this, &OvelixHalvonApp::quit);
    // The direct call after the connection prints the state at launch; without it a script would
    // see nothing until the first change.
    if (m_statusLog) {
        connect(m_model.get(), &HalvonModel::changed, this, &OvelixHalvonApp::logStatus);
        logStatus();
    }
}

namespace {

// The stopped case leaves the switch for the last return, which also catches a value outside the
// enumeration.
QString phaseName(HalvonModelStatus::EnginePhase phase)
{
    switch (phase) {
    case HalvonModelStatus::EnginePhase::starting:
        return QStringLiteral("starting");
    case HalvonModelStatus::EnginePhase::running:
        return QStringLiteral("running");
    case HalvonModelStatus::EnginePhase::failed:
        return QStringLiteral("failed");
    case HalvonModelStatus::EnginePhase::stopped:
        break;
    }
    return QStringLiteral("stopped");
}

// Built like phaseName(): off falls to the last return. These words go to the log, which scripts
// read, so changing one changes what they must match.
QString statusName(HalvonModelStatus::Kind kind)
{
    switch (kind) {
    case HalvonModelStatus::Kind::failed:
        return QStringLiteral("failed");
    case HalvonModelStatus::Kind::paused:
        return QStringLiteral("paused");
    case HalvonModelStatus::Kind::protectedStatus:
        return QStringLiteral("protected");
    case HalvonModelStatus::Kind::needsSetup:
        return QStringLiteral("needs setup");
    case HalvonModelStatus::Kind::starting:
        return QStringLiteral("starting");
    case HalvonModelStatus::Kind::off:
        break;
    }
    return QStringLiteral("off");
}

} // namespace

// The newline is added before the single write, and the flush hands the line over at once to a
// script waiting on it.
void OvelixHalvonApp::log(const QString& line) const
{
    if (!m_statusLog)
        return;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// Engine and status are compared separately, so a change in one does not print the other again.
// The failure message is part of the compared text: going from "failed: A" to "failed: B" prints a
// new engine line, though the phase is the same.
void OvelixHalvonApp::logStatus()
{
    QString engine = phaseName(m_model->engine().phase());
    if (m_model->engine().phase() == HalvonModelStatus::EnginePhase::failed)
        engine += QStringLiteral(": ") + m_model->engine().failureMessage();
    if (engine != m_loggedEngine) {
        m_loggedEngine = engine;
        log(QStringLiteral("engine: ") + engine);
    }
    const QString status = statusName(m_model->status().kind);
    if (status != m_loggedStatus) {
        m_loggedStatus = status;
        log(QStringLiteral("status: ") + status);
    }
}

// Only observes: the event goes on to the base class, which does not consume it, so the window
// still closes.
bool OvelixHalvonApp::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && event->type() == QEvent::Close)
        log(QStringLiteral("window: closed"));
    return QObject::eventFilter(watched, event);
}

void OvelixHalvonApp::startModel()
{
    // Set before the call, so a shutdown that comes while start() is still running also reaches
    // the model.
    m_handedOver = true;
    m_model->start(); // once per process, whoever asks
}

void OvelixHalvonApp::startInBackground()
{
    // The window is never mapped, so nothing flashes at login.
    startModel();
}

// The model is shut down while the windows that refer to it still exist, and the model object
// itself goes last, as a member, after this body. The root view and the panel are children of the
// two windows and go with them.
OvelixHalvonApp::~OvelixHalvonApp()
{
    shutdownOnce();
    delete m_panelWindow;
    delete m_tray;
    delete m_window;
}

void OvelixHalvonApp::buildMenu()
{
    m_appMenu = m_window->menuBar()->addMenu(QStringLiteral("Ovelix"));
    m_appMenu->setObjectName(QStringLiteral("appMenu"));
    m_checkForUpdates = m_appMenu->addAction(QStringLiteral("Check for Updates\u2026"));
    m_checkForUpdates->setObjectName(QStringLiteral("checkForUpdates"));
    // Present only while an update feed and key are configured.
    m_checkForUpdates->setVisible(m_model->updates().isConfigured());
    connect(m_checkForUpdates, &QAction::triggered, this, [this] { m_model->updates().checkForUpdates(); });
    m_updateFilters = m_appMenu->addAction(QStringLiteral("Update Filters Now"));
    m_updateFilters->setObjectName(QStringLiteral("updateFiltersNow"));
    m_updateFilters->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U));
    // Works whichever of the application's windows is active, unlike the Quit shortcut below.
    m_updateFilters->setShortcutContext(Qt::ApplicationShortcut);
    connect(m_updateFilters, &QAction::triggered, this, [this] { requestFilterUpdate(*m_model); });
    m_showPanel = m_appMenu->addAction(QStringLiteral("Show Status Panel"));
    m_showPanel->setObjectName(QStringLiteral("showPanel"));
    connect(m_showPanel, &QAction::triggered, this, &OvelixHalvonApp::showPanel);
    m_appMenu->addSeparator();
    m_quit = m_appMenu->addAction(QStringLiteral("Quit"));
    m_quit->setObjectName(QStringLiteral("quit"));
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Only while the main window is active: the tray panel has its own Quit on the same keys.
    m_quit->setShortcutContext(Qt::WindowShortcut);
    connect(m_quit, &QAction::triggered, this, &OvelixHalvonApp::quit);
}

void OvelixHalvonApp::buildTray(bool useTray)
{
    // Leaving here keeps m_tray null, which refreshTray() and showPanel() test for. The message
    // appears only when a tray was asked for and none was found.
    if (!useTray || !QSystemTrayIcon::isSystemTrayAvailable()) {
        if (useTray)
            std::fputs("Ovelix: this desktop has no system tray; the status panel is in the main window's "
                       "Ovelix menu.\n",
                       stderr);
        return;
    }
    m_tray = new QSystemTrayIcon;
    m_tray->setToolTip(QStringLiteral("Ovelix"));
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as a middle click, do nothing.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
            reason == QSystemTrayIcon::DoubleClick) {
            // The icon toggles the panel: a click while it is open hides it.
            if (m_panelWindow->isVisible())
                m_panelWindow->hide();
            else
                showPanel();
        }
    });
    connect(m_model.get(), &HalvonModel::changed, this, &OvelixHalvonApp::refreshTray);
    // Gives the icon its picture before show(), as a tray icon should not be shown without one.
    refreshTray();
    m_tray->show();
}

void OvelixHalvonApp::refreshTray()
{
    if (!m_tray)
        return;
    const HalvonModelStatus::Kind kind = m_model->status().kind;
    // The key joins symbol and colour, in the form "symbol/#rrggbb", so two kinds that share a
    // symbol but differ in colour still redraw. An unchanged key returns early and leaves the tray
    // alone.
    const QString symbol = StatusPresentation::symbol(kind) + QLatin1Char('/') + StatusPresentation::color(kind).name();
    if (symbol == m_traySymbol)
        return;
    m_traySymbol = symbol;
    // In the status colour, which reads on light and dark panels alike.
    m_tray->setIcon(Symbols::icon(StatusPresentation::symbol(kind), StatusPresentation::color(kind)));
}

void OvelixHalvonApp::showMainWindow()
{
    log(QStringLiteral("window: shown"));
    // A window opened anew (not one brought forward) starts on Home.
    if (!m_window->isVisible())
        m_root->startOver();
    m_window->show();
    // Clears only the minimized bit, so a maximized window comes back maximized. A minimized
    // window still counts as visible above, so it returns on the page it was left on.
    m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window->raise();
    m_window->activateWindow();
}

// Refreshing comes first because the position below is worked out from the size, which depends on
// the content.
void OvelixHalvonApp::showPanel()
{
    m_panel->refresh();
    m_panelWindow->adjustSize();
    const QSize size = m_panelWindow->sizeHint();
    // An invalid rectangle means there is no tray icon or the desktop does not tell where it is;
    // the cursor's position then stands in for it.
    QRect anchor = m_tray ? m_tray->geometry() : QRect();
    // Starts centred under the icon. For a 300x400 panel and a 24x24 icon at (1800, 1056), the
    // centre is 1811 and the bottom 1079, giving (1661, 1083).
    QPoint at = anchor.isValid() ? QPoint(anchor.center().x() - size.width() / 2, anchor.bottom() + 4) : QCursor::pos();
    // No screen is found when the point lies outside all of them; the panel then opens at the
    // unadjusted position.
    if (QScreen* screen = QGuiApplication::screenAt(anchor.isValid() ? anchor.center() : QCursor::pos())) {
        const QRect free = screen->availableGeometry();
        // Beside the icon, kept on the screen whether the tray is at the top or the bottom.
        if (at.y() + size.height() > free.bottom())
            at.setY((anchor.isValid() ? anchor.top() : at.y()) - size.height() - 4);
        // Continuing with a free area of 1920x1050 from (0, 0): 1083 + 400 passes the bottom,
        // 1049, so y became 1056 - 400 - 4 = 652. The bounds then pull x from 1661 to 1619 and y
        // from 652 to 649.
        at.setX(qBound(free.left(), at.x(), free.right() - size.width()));
        at.setY(qBound(free.top(), at.y(), free.bottom() - size.height()));
    }
    m_panelWindow->move(at);
    m_panelWindow->show();
    m_panelWindow->raise();
    m_panelWindow->activateWindow();
}

// Does not touch the model itself: leaving the event loop emits aboutToQuit, which is connected to
// shutdownOnce().
void OvelixHalvonApp::quit()
{
    m_panelWindow->hide();
    QCoreApplication::quit();
}

void OvelixHalvonApp::shutdownOnce()
{
    if (m_shutDown)
        return;
    // Set before the model is called, so a nested call returns at once. It is set even when the
    // model was not started, so hasShutDown() tells that the end was reached, not that the model
    // had run.
    m_shutDown = true;
    if (m_handedOver)
        m_model->shutdown();
}

} // namespace ovelix
