// Opens User Rules over a model whose settings hold 300,000 rules (RULES to
// change it), imports a backup of the same size and applies the editor's
// rules again, then switches sync on and imports another backup (handed to
// sync, which uploads it 1.5 s later), timing every event
// the main thread handles, as the user would feel it: the longest single step
// is the figure (goal: under one 60 Hz frame, 16 ms). Runs in temporary XDG
// folders; the engine is not started, so the configuration push is built
// and then has nowhere to go.
//   usage: QT_QPA_PLATFORM=offscreen build/bench/app/user_rules_bench

#include "app/shell/HalvonModelFactory.h"
#include "app/ui/settings/HalvonUserRulesView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// Times each outermost event delivery.
class TimedApplication final : public QApplication {
public:
    using QApplication::QApplication;
    qint64 longestNs = 0;
    QString longestWhat; // the receiver's class and the event type of that step
    int depth = 0;
    bool notify(QObject* receiver, QEvent* event) override
    {
        if (depth > 0)
            return QApplication::notify(receiver, event);
        ++depth;
        QElapsedTimer timer;
        timer.start();
        const int type = event->type(); // the event may be gone after delivery
        const char* receiverClass = receiver->metaObject()->className();
        const bool handled = QApplication::notify(receiver, event);
        if (timer.nsecsElapsed() > longestNs) {
            longestNs = timer.nsecsElapsed();
            longestWhat = QStringLiteral("%1, event %2").arg(QLatin1String(receiverClass)).arg(type);
        }
        --depth;
        return handled;
    }
};

std::string rules(int count, const char* tag)
{
    std::string text;
    text.reserve(std::size_t(count) * 32);
    for (int i = 0; i < count; ++i) {
        text += "||ads" + std::to_string(i) + ".example.com^";
        if (i % 7 == 0)
            text += "$third-party";
        text += tag;
        text += '\n';
    }
    return text;
}

// Runs the loop until `done` or 60 s, with each step timed; the longest step
// in milliseconds, and the time in all.
struct Run {
    double longestMs;
    double allMs;
    QString what;
};

Run runUntil(TimedApplication& app, const std::function<bool()>& done, qint64 firstStepNs)
{
    app.longestNs = firstStepNs;
    app.longestWhat = QStringLiteral("the first step");
    QElapsedTimer all;
    all.start();
    while (!done() && all.elapsed() < 60000)
        app.processEvents(QEventLoop::AllEvents, 5);
    // What follows on timers: the configuration push half a second after a
    // change, the sync write 1.5 s after it.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 2000)
        app.processEvents(QEventLoop::AllEvents, 5);
    return {double(app.longestNs) / 1e6, double(all.nsecsElapsed() + firstStepNs) / 1e6, app.longestWhat};
}

} // namespace

int main(int argc, char* argv[])
{
    using namespace ovelix;
    QTemporaryDir world;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        qputenv(name, (world.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
    const int count = qEnvironmentVariableIsSet("RULES") ? qEnvironmentVariableIntValue("RULES") : 300000;
    TimedApplication app(argc, argv);

    const std::filesystem::path folder = HalvonModelFactory::applicationDirectory();
    std::filesystem::create_directories(folder);
    const std::string first = rules(count, "");
    std::ofstream(folder / "settings.json") << nlohmann::json{{"userRules", first}}.dump();
    auto model = HalvonModelFactory::forThisMachine();

    auto shown = std::make_unique<HalvonUserRulesView>(*model);
    HalvonUserRulesView& page = *shown;
    page.resize(1020, 700);
    QElapsedTimer step;
    step.start();
    page.show(); // the page loads its text when it appears
    const qint64 showNs = step.nsecsElapsed();
    auto* editor = page.findChild<QPlainTextEdit*>(QStringLiteral("editor"));
    const auto opened = runUntil(
        app, [&] { return editor->document()->blockCount() >= count && editor->isEnabled() && !editor->isReadOnly(); },
        showNs);

    // Imports a backup holding `userRules`; whether it was taken goes to `taken`.
    const auto import = [&](const std::string& userRules, bool& taken) {
        const std::string backup =
            nlohmann::json{{"settings", {{"userRules", userRules}}}, {"halvon", nlohmann::json::object()}}.dump();
        step.restart();
        model->importBackupInBackground(QByteArray::fromStdString(backup), [&taken](bool ok) { taken = ok; });
        const qint64 importNs = step.nsecsElapsed();
        return runUntil(app, [&] { return model->settings().userRules == userRules; }, importNs);
    };
    const std::string second = rules(count, "$image");
    bool imported = false;
    const auto afterImport = import(second, imported);

    // Apply puts the rules that are in the editor (the first set) back.
    step.restart();
    page.apply();
    const qint64 applyNs = step.nsecsElapsed();
    const auto afterApply = runUntil(
        app, [&] { return model->settings().userRules == first; }, applyNs);

    // Sync on (its folder is in the temporary data folder): switching on
    // uploads the rules at once, which is not what is timed.
    model->setSyncEnabled(true);
    runUntil(app, [] { return true; }, 0);
    const std::string third = rules(count, "$script");
    bool importedSynced = false;
    const auto afterSyncedImport = import(third, importedSynced);

    std::printf("user rules, %d rules (%.1f MB of text)\n", count, double(first.size()) / 1e6);
    std::printf("  opening the page   longest main-thread step %7.1f ms  (goal <= 16 ms, ratio %.2f), %.0f ms in all (%s)\n",
                opened.longestMs, opened.longestMs / 16.0, opened.allMs, qPrintable(opened.what));
    std::printf("  importing a backup longest main-thread step %7.1f ms  (goal <= 16 ms, ratio %.2f), %.0f ms in all (%s)%s\n",
                afterImport.longestMs, afterImport.longestMs / 16.0, afterImport.allMs, qPrintable(afterImport.what),
                imported ? "" : " (refused!)");
    std::printf("  applying the rules longest main-thread step %7.1f ms  (goal <= 16 ms, ratio %.2f), %.0f ms in all (%s)\n",
                afterApply.longestMs, afterApply.longestMs / 16.0, afterApply.allMs, qPrintable(afterApply.what));
    std::printf("  importing, sync on  longest main-thread step %7.1f ms  (goal <= 16 ms, ratio %.2f), %.0f ms in all (%s)%s\n",
                afterSyncedImport.longestMs, afterSyncedImport.longestMs / 16.0, afterSyncedImport.allMs,
                qPrintable(afterSyncedImport.what), importedSynced ? "" : " (refused!)");
    // Quitting waits for the writes still under way: the imported rules are
    // on disk, and in the sync entry.
    shown.reset();
    model.reset();
    std::ifstream file(folder / "settings.json");
    const auto saved = nlohmann::json::parse(file, nullptr, false);
    const bool onDisk = saved.is_object() && saved.value("userRules", std::string()) == third;
    std::printf("  after quitting, the imported rules are on disk: %s\n", onDisk ? "yes" : "NO");
    std::ifstream entryFile(folder / "Sync" / "ovelix.sync.settings.value");
    const std::string entry((std::istreambuf_iterator<char>(entryFile)), std::istreambuf_iterator<char>());
    const bool uploaded = entry.find("ads1.example.com^$script") != std::string::npos;
    std::printf("  the sync entry holds them: %s\n", uploaded ? "yes" : "NO");
    return onDisk && uploaded ? 0 : 1;
}
