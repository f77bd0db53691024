#pragma once

#include "app/shell/HalvonModel.h"

#include "tests/app/shell/FakeEngineControl.h"
#include "tests/app/shell/FakeModelParts.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace ovelix::test {

inline QApplication& pagesApp()
{
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    static int argc = 1;
    static char name[] = "ovelix-settings-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: tearing Qt's GUI down in the exit handlers, after
    // its own statics are gone, crashes.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A model over fakes in a temporary folder, on virtual time in UTC, for the
// settings pages to show and change.
struct SettingsPageFixture : ::testing::Test {
    TempDir dir;
    VirtualTime time;
    FakeEngineControl* engine = nullptr;
    FakeCapture* capture = nullptr;
    FakeExtension* extension = nullptr;
    FakeSync* sync = nullptr;
    FakeWiFi* wifi = nullptr;
    std::unique_ptr<HalvonModel> model;
    std::vector<std::string> languages{"en-US", "de-DE"};

    void SetUp() override
    {
        pagesApp();
        auto e = std::make_unique<FakeEngineControl>();
        auto c = std::make_unique<FakeCapture>();
        auto x = std::make_unique<FakeExtension>();
        auto s = std::make_unique<FakeSync>();
        auto w = std::make_unique<FakeWiFi>();
        engine = e.get(), capture = c.get(), extension = x.get(), sync = s.get(), wifi = w.get();
        HalvonModel::Parts parts{std::move(e), std::move(c), std::move(x), std::move(s), std::move(w),
                                 &time,        &time,        dir.path(),   languages,    QTimeZone("UTC")};
        adjustParts(parts);
        model = std::make_unique<HalvonModel>(std::move(parts));
    }
    // A test suite's own additions to the model's parts (an updater, say).
    virtual void adjustParts(HalvonModel::Parts&) {}

    // Lets queued refreshes run.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    // The engine runs with this state document.
    void engineState(EngineState state)
    {
        engine->phaseValue = HalvonModelStatus::EnginePhase::running;
        if (state.ca.path.isEmpty())
            state.ca.path = QStringLiteral("/ca.pem");
        engine->caPath = state.ca.path;
        engine->stateValue = std::move(state);
        notifyEngine();
    }
    void engineGone()
    {
        engine->phaseValue = HalvonModelStatus::EnginePhase::stopped;
        engine->stateValue.reset();
        notifyEngine();
    }
    void notifyEngine()
    {
        if (engine->onChange)
            engine->onChange();
    }

    // halvon.json as the model saved it last.
    std::string savedHalvon() const { return TempDir::read(dir.path() / "halvon.json"); }
    std::string savedSettings() const { return TempDir::read(dir.path() / "settings.json"); }

    template <class W>
    static W* find(const QObject* root, const QString& name)
    {
        W* found = root->findChild<W*>(name);
        EXPECT_NE(found, nullptr) << "no " << name.toStdString();
        return found;
    }
    static QString text(const QObject* root, const QString& name)
    {
        auto* label = find<QLabel>(root, name);
        return label ? label->text() : QString();
    }
    // Present and visible on a shown page (isVisible needs the window shown).
    static bool shown(const QObject* root, const QString& name)
    {
        auto* widget = root->findChild<QWidget*>(name);
        return widget && widget->isVisible();
    }
};

} // namespace ovelix::test
