// filterupdate [--data DIR] [--mode force|stale|cached]
//
// Runs one update of the filter-list compiler for the settings ("settings.json")
// of a data folder, the application's by default ("$XDG_DATA_HOME/Ovelix
// Halvon"), writing the list cache, the five blocker files, "status.json" and
// "webextension.json" into that folder. Prints each progress text as it
// comes, then a summary of the status, the time taken and the peak memory.
// Modes: "force" downloads every enabled list, "stale" (the default) those
// older than the refresh interval, "cached" none.
// Exit status 0 after an update (list errors are part of the summary), 2 for
// a usage error.

#include "core/Store.h"
#include "core/compiler/FilterUpdater.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using ovelix::FilterUpdater;

std::filesystem::path defaultDataFolder()
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    if (dataHome && *dataHome && std::filesystem::path(dataHome).is_absolute()) {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : "/") / ".local" / "share";
    }
    return base / "Ovelix Halvon";
}

std::optional<FilterUpdater::Mode> modeNamed(std::string_view name)
{
    if (name == "force")
        return FilterUpdater::Mode::forceDownload;
    if (name == "stale")
        return FilterUpdater::Mode::downloadIfStale;
    if (name == "cached")
        return FilterUpdater::Mode::cachedOnly;
    return std::nullopt;
}

void printSummary(const ovelix::UpdateStatus& status)
{
    std::cout << "Lists:\n";
    if (status.lists.empty())
        std::cout << "  (none)\n";
    for (const auto& [id, list] : status.lists) {
        std::cout << "  " << id << ": " << list.rules << " rules, " << list.unsupported << " unsupported";
        if (list.version)
            std::cout << ", version " << *list.version;
        if (list.downloaded)
            std::cout << ", downloaded " << ovelix::formatIsoDate(*list.downloaded);
        if (list.error)
            std::cout << ", error: " << *list.error;
        std::cout << '\n';
    }
    std::cout << "Blockers:\n";
    for (const ovelix::BlockerSlot slot : ovelix::kAllBlockerSlots) {
        const std::string key(ovelix::rawValue(slot));
        const auto rules = status.blockerRules.find(key);
        const auto dropped = status.droppedForLimit.find(key);
        std::cout << "  " << key << ": " << (rules == status.blockerRules.end() ? 0 : rules->second) << " rules, "
                  << (dropped == status.droppedForLimit.end() ? 0 : dropped->second) << " dropped for the limit\n";
    }
    std::cout << "Last update: " << (status.lastUpdate ? ovelix::formatIsoDate(*status.lastUpdate) : "never") << '\n';
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path folder = defaultDataFolder();
    FilterUpdater::Mode mode = FilterUpdater::Mode::downloadIfStale;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--data" && i + 1 < argc) {
            folder = argv[++i];
        } else if (argument == "--mode" && i + 1 < argc) {
            const auto named = modeNamed(argv[++i]);
            if (!named) {
                std::cerr << "filterupdate: unknown mode " << argv[i] << " (force, stale or cached)\n";
                return 2;
            }
            mode = *named;
        } else {
            std::cerr << "usage: filterupdate [--data DIR] [--mode force|stale|cached]\n";
            return 2;
        }
    }

    const auto start = std::chrono::steady_clock::now();
    const ovelix::Store store(folder);
    const ovelix::AppSettings settings = store.loadSettings();
    FilterUpdater updater(store);
    std::cout << "Updating " << folder.string() << '\n' << std::flush;
    const ovelix::UpdateStatus status
        = updater.update(settings, mode, [](const std::string& text) { std::cout << text << '\n' << std::flush; });
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    printSummary(status);
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    char figures[128];
    std::snprintf(figures, sizeof figures, "Finished in %.3f s, peak memory %.1f MB\n", elapsed.count(),
        static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::cout << figures;
    return 0;
}
