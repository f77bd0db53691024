#pragma once

#include "app/shell/HalvonModel.h"

#include "tests/app/shell/FakeEngineControl.h"
#include "tests/app/shell/FakeModelParts.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace ovelix::test {

// The one widget application of a view test program (offscreen). It is
// never destroyed: a widget application torn down among the static
// destructors at exit crashes in Qt's own input-device registry.
inline QApplication& guiApp()
{
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    static int argc = 1;
    static char name[] = "ovelix-view-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A model over fakes in a temporary folder, on virtual time in UTC, for the
// views to show.
struct UiFixture : ::testing::Test {
    TempDir dir;
    VirtualTime time;
    FakeEngineControl* engine = nullptr;
    FakeCapture* capture = nullptr;
    FakeExtension* extension = nullptr;
    std::unique_ptr<HalvonModel> model;

    void SetUp() override
    {
        guiApp();
        auto e = std::make_unique<FakeEngineControl>();
        auto c = std::make_unique<FakeCapture>();
        auto x = std::make_unique<FakeExtension>();
        engine = e.get(), capture = c.get(), extension = x.get();
        HalvonModel::Parts parts{std::move(e), std::move(c), std::move(x), std::make_unique<FakeSync>(),
                                 std::make_unique<FakeWiFi>(), &time, &time, dir.path(), {"en-US"},
                                 QTimeZone("UTC")};
        prepare(parts);
        model = std::make_unique<HalvonModel>(std::move(parts));
    }

    // Lets a fixture add to the model's parts (an updater, say) before it is made.
    virtual void prepare(HalvonModel::Parts&) {}

    // Lets queued refreshes run.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    // The engine runs with a state (authority at "/ca.pem").
    void engineRunning(EngineState state = {})
    {
        engine->phaseValue = HalvonModelStatus::EnginePhase::running;
        state.ca.path = QStringLiteral("/ca.pem");
        engine->stateValue = state;
        engine->caPath = state.ca.path;
        notifyEngine();
    }
    void notifyEngine()
    {
        if (engine->onChange)
            engine->onChange();
    }

    template <class W>
    static W* find(const QWidget* root, const QString& name)
    {
        W* found = root->findChild<W*>(name);
        EXPECT_NE(found, nullptr) << "no " << name.toStdString();
        return found;
    }
};

} // namespace ovelix::test
