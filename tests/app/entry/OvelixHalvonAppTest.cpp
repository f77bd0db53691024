/*
 * Runs an OvelixHalvonApp over the fixture's model and fake engine, and checks its window, menu,
 * background start, panel and ways of quitting. The model moves into the app during set-up, so the
 * tests watch it through the counters and recorded calls of the fake engine. Showing the window or
 * starting in the background hands the model over and starts the engine once; quitting stops the
 * engine only after that. The tests that quit enter a real event loop, which runUntilQuit()
 * bounds.
 */
#include "app/entry/OvelixHalvonApp.h"

#include "app/entry/HalvonRootView.h"
#include "app/ui/dashboard/HalvonMenuPanel.h"
#include "tests/app/ui/UiFixture.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include <csignal>

using namespace ovelix;

namespace {

struct App : test::UiFixture {
    // Not owned: the fake engine belongs to the model, which the app holds, so this pointer must
    // not be used once app is reset.
    test::FakeEngineControl* fake = nullptr;
    std::unique_ptr<OvelixHalvonApp> app;
    void SetUp() override
    {
        UiFixture::SetUp();
        fake = engine;
        app = std::make_unique<OvelixHalvonApp>(std::move(model), OvelixHalvonApp::Options{false, false});
    }
    // Runs the event loop until something quits it (bounded).
    void runUntilQuit()
    {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, qApp, &QCoreApplication::quit);
        guard.start(5000);
        QApplication::exec();
        // A single-shot timer is no longer active once it has fired, so an active one means that
        // something else ended exec(). The assertion returns from this helper only; the test that
        // called it goes on.
        ASSERT_TRUE(guard.isActive()) << "the application did not quit";
    }
};

TEST_F(App, MainWindowAndApplicationMenu)
{
    QMainWindow* window = app->mainWindow();
    EXPECT_EQ(window->windowTitle(), "Ovelix");
    EXPECT_EQ(window->objectName(), "main");
    EXPECT_EQ(window->size(), QSize(1020, 700));
    QMenu* menu = window->menuBar()->findChild<QMenu*>("appMenu");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), "Ovelix");
    EXPECT_EQ(app->checkForUpdatesAction()->text(), QString::fromUtf8("Check for Updates\u2026"));
    EXPECT_FALSE(app->checkForUpdatesAction()->isVisible()) << "no update feed configured";
    EXPECT_EQ(app->updateFiltersAction()->text(), "Update Filters Now");
    EXPECT_EQ(app->updateFiltersAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U));
    EXPECT_TRUE(app->updateFiltersAction()->isEnabled());
    app->updateFiltersAction()->trigger();
    // The request stays unanswered until the test answers it below. The size is asserted first
    // because calls[0] is read next.
    ASSERT_EQ(fake->calls.size(), 1u);
    EXPECT_EQ(fake->calls[0]->method, "POST");
    EXPECT_EQ(fake->calls[0]->path, "/update");
    test::FakeEngineControl::answer(*fake->calls[0], std::nullopt);
    EXPECT_EQ(fake->applied.size(), 1u) << "the reply, even none, goes to the engine controller";
}

TEST_F(App, TheWindowStartsTheModelAndClosingItKeepsItRunning)
{
    EXPECT_FALSE(app->modelHandedOver());
    EXPECT_EQ(fake->starts, 0);
    app->showMainWindow();
    EXPECT_TRUE(app->modelHandedOver());
    EXPECT_EQ(fake->starts, 1);
    app->mainWindow()->close();
    settle();
    // Closing only hides the window: the same window is shown again further down.
    EXPECT_FALSE(app->mainWindow()->isVisible());
    EXPECT_EQ(fake->stops, 0);
    EXPECT_FALSE(app->hasShutDown());
    app->showMainWindow();
    EXPECT_TRUE(app->mainWindow()->isVisible());
    EXPECT_EQ(fake->starts, 1) << "the model starts once";
}

// Counts the times a widget is shown.
struct ShowCounter : QObject {
    int shows = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Adds one for a show event and zero for others. Returning false lets the event go on to
        // the widget.
        shows += event->type() == QEvent::Show;
        return false;
    }
};

TEST_F(App, StartingInTheBackgroundNeverShowsTheWindow)
{
    // Counting show events also catches a window that is shown and hidden again before the test
    // looks, which isVisible() alone would miss.
    ShowCounter counter;
    app->mainWindow()->installEventFilter(&counter);
    app->startInBackground();
    settle();
    EXPECT_EQ(counter.shows, 0);
    EXPECT_FALSE(app->mainWindow()->isVisible());
    EXPECT_TRUE(app->modelHandedOver());
    EXPECT_EQ(fake->starts, 1);
    app->showMainWindow();
    EXPECT_EQ(counter.shows, 1);
    EXPECT_EQ(fake->starts, 1) << "the model starts once";
}

TEST_F(App, AWindowOpenedAgainStartsOnHomeWithGeneralSelected)
{
    app->showMainWindow();
    HalvonRootView* root = app->rootView();
    root->setSection(HalvonSection::log);
    ASSERT_EQ(root->tab(), HalvonTab::settings);
    // Brought forward while open: it stays where it is.
    app->showMainWindow();
    EXPECT_EQ(root->section(), HalvonSection::log);
    // The close is what makes the next opening start afresh. The root pointer is used again
    // afterwards, so the view has to outlive the close and be reset in place.
    app->mainWindow()->close();
    settle();
    app->showMainWindow();
    EXPECT_EQ(root->tab(), HalvonTab::home);
    EXPECT_EQ(root->section(), HalvonSection::settings);
    EXPECT_EQ(root->detailTitle(), QStringLiteral("General"));
}

TEST_F(App, QuitBeforeTheWindowRanChangesNothing)
{
    // The zero timer holds the call back until exec() is running, because a quit requested before
    // the loop starts does not end it.
    QTimer::singleShot(0, app.get(), &OvelixHalvonApp::quit);
    runUntilQuit();
    EXPECT_TRUE(app->hasShutDown());
    // The window was never shown and nothing was started in the background, so the model was not
    // handed over. The shutdown is marked as done, yet neither the engine nor the capture is
    // touched.
    EXPECT_EQ(fake->stops, 0);
    EXPECT_EQ(capture->disables, 0);
}

TEST_F(App, QuitFromThePanelShutsTheModelDownOnce)
{
    app->startInBackground();
    EXPECT_FALSE(app->mainWindow()->isVisible());
    EXPECT_EQ(fake->starts, 1);
    QTimer::singleShot(0, [this] { app->panel()->findChild<QPushButton*>("quitButton")->click(); });
    runUntilQuit();
    EXPECT_EQ(fake->stops, 1);
    // Quitting has already shut the model down, so this direct call must leave the count of stops
    // at one.
    app->shutdownOnce();
    // Read before the application goes: the fake engine belongs to its model.
    EXPECT_EQ(fake->stops, 1) << "never a second time";
    app.reset();
}

TEST_F(App, SigtermQuitsThroughTheEventLoop)
{
    app->showMainWindow();
    // By default SIGTERM would end the whole test process. Raised inside the loop, it has to
    // become an ordinary quit that stops the engine.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    runUntilQuit();
    EXPECT_EQ(fake->stops, 1);
}

TEST_F(App, PanelOpensTheMainWindow)
{
    app->showPanel();
    EXPECT_TRUE(app->panelWindow()->isVisible());
    EXPECT_EQ(app->panel()->width(), 328);
    app->panel()->findChild<QWidget*>("openOvelix")->setFocus();
    // One call does two things: it hides the panel's window and shows the main one.
    app->panel()->openMainWindow();
    EXPECT_FALSE(app->panelWindow()->isVisible());
    EXPECT_TRUE(app->mainWindow()->isVisible());
}

} // namespace
