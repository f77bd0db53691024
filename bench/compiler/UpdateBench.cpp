// One update of the filter-list compiler over the six public lists (EasyList
// and the uBlock lists): the goal for a cached-only update is under 1 s and
// 300 MB. Side by side in one run:
//   parseOnly      reading and parsing the six cached texts: the floor of any update
//   convertOnly    the converter over the already parsed rules
//   cachedOnly     the whole update without downloads (parse, convert, compare, write)
//   forcedLocal    the whole update downloading every list from a server on 127.0.0.1
//   peakMemory     the peak memory of whole updates, each in a child process
//                  of its own: the six lists cached (the baseline), a hostile
//                  list of 10 million lines downloaded from a file address, and
//                  a list that includes that one four times; reported in MB and
//                  as ratios to the baseline (goal: at most 512 MB for any list)

#include "core/Store.h"
#include "core/compiler/CurlHttpSession.h"
#include "core/compiler/FilterListText.h"
#include "core/compiler/FilterUpdater.h"
#include "core/compiler/SafariConverter.h"

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ovelix;

const std::vector<std::string> kLists
    = { "easylist", "ubo-filters", "ubo-unbreak", "ubo-quick-fixes", "ubo-privacy", "ubo-badware" };

std::string listText(const std::string& id)
{
    const std::string text = test::TempDir::read(std::string(OVELIX_FILTER_LISTS_DIR) + "/" + id + ".txt");
    if (text.empty()) {
        std::cerr << "cannot read " << id << ".txt in " << OVELIX_FILTER_LISTS_DIR << '\n';
        std::exit(1);
    }
    return text;
}

// A data folder whose settings enable the six lists as custom lists at
// `urlOf(id)`, with their texts already in the cache.
struct Fixture {
    test::TempDir dir;
    Store store { dir.path() };
    AppSettings settings;

    template <typename UrlOf>
    explicit Fixture(UrlOf urlOf)
    {
        settings.enabledLists.clear();
        for (const std::string& id : kLists) {
            CustomFilterList list;
            list.id = id;
            list.name = id;
            list.url = urlOf(id);
            settings.customLists.push_back(list);
            test::TempDir::write(*store.listFileURL(id), listText(id));
        }
    }
};

void parseOnly(benchmark::State& state)
{
    Fixture fixture([](const std::string& id) { return "http://127.0.0.1:9/" + id + ".txt"; });
    for (auto _ : state) {
        std::size_t rules = 0;
        for (const std::string& id : kLists)
            rules += FilterListText::parse(test::TempDir::read(*fixture.store.listFileURL(id))).rules.size();
        benchmark::DoNotOptimize(rules);
    }
}

void convertOnly(benchmark::State& state)
{
    std::vector<ConverterSource> sources;
    for (const std::string& id : kLists)
        sources.push_back({ BlockerSlot::custom, FilterListText::parse(listText(id)).rules, false });
    ConverterOptions options;
    options.maxRulesPerBlocker = FilterUpdater::kMaxRulesPerBlocker;
    for (auto _ : state)
        benchmark::DoNotOptimize(SafariConverter::convert(sources, options).totalRules());
}

void cachedOnly(benchmark::State& state)
{
    Fixture fixture([](const std::string& id) { return "http://127.0.0.1:9/" + id + ".txt"; });
    FilterUpdater updater(fixture.store);
    std::int64_t rules = 0;
    for (auto _ : state)
        rules = updater.update(fixture.settings, FilterUpdater::Mode::cachedOnly).totalBlockerRules();
    state.counters["blockerRules"] = static_cast<double>(rules);
}

void forcedLocal(benchmark::State& state)
{
    test::LoopbackHttpServer server;
    for (const std::string& id : kLists)
        server.serve("/" + id + ".txt", listText(id));
    Fixture fixture([&](const std::string& id) { return server.url("/" + id + ".txt"); });
    FilterUpdater updater(fixture.store, std::make_shared<CurlHttpSession>());
    std::size_t errors = 0;
    for (auto _ : state) {
        const UpdateStatus status = updater.update(fixture.settings, FilterUpdater::Mode::forceDownload);
        errors = 0;
        for (const auto& [id, list] : status.lists)
            errors += list.error.has_value();
    }
    state.counters["listErrors"] = static_cast<double>(errors);
}

// Ten million short lines of every kind a list holds: host names, generic
// hiding, patterns and exceptions, most of them distinct (62.5 MB, under one
// download's limit).
void writeHostileList(const std::filesystem::path& file)
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const auto base36 = [](std::size_t n, int width) {
        std::string text(static_cast<std::size_t>(width), '0');
        for (int i = width - 1; i >= 0; --i, n /= 36)
            text[static_cast<std::size_t>(i)] = kDigits[n % 36];
        return text;
    };
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "! Title: hostile\n";
    std::string chunk;
    for (std::size_t i = 0; i + 1 < 10000000; ++i) {
        switch (i % 4) {
        case 0: chunk += base36(i % 46656, 3) + ".a\n"; break;
        case 1: chunk += "##." + base36(i % 46656, 3) + "\n"; break;
        case 2: chunk += "/" + base36(i % 1679616, 4) + "\n"; break;
        default: chunk += "@@" + base36(i % 46656, 3) + "\n"; break;
        }
        if (chunk.size() > (1 << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk;
}

struct ChildRun {
    double peakMB = 0;
    double seconds = 0;
    bool ok = false;
};

// Runs one update in a child process and reads its peak resident memory.
template <typename Update>
ChildRun inChild(Update update)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        update();
        ::_exit(0);
    }
    int status = 0;
    rusage usage {};
    ChildRun run;
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        run.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

void peakMemory(benchmark::State& state)
{
    test::TempDir lists;
    writeHostileList(lists / "hostile.txt");
    test::TempDir::write(lists / "four.txt", std::string("! Title: four\n")
        + "!#include hostile.txt\n!#include hostile.txt\n!#include hostile.txt\n!#include hostile.txt\n");
    const auto one = [&](const std::string& name) {
        return [&lists, name] {
            test::TempDir data;
            Store store(data.path());
            AppSettings settings;
            settings.enabledLists.clear();
            CustomFilterList list;
            list.id = name;
            list.name = name;
            list.url = "file://" + (lists / (name + ".txt")).string();
            settings.customLists.push_back(list);
            FilterUpdater updater(store, std::make_shared<CurlHttpSession>());
            const UpdateStatus status = updater.update(settings, FilterUpdater::Mode::forceDownload);
            if (status.lists.at(name).error)
                ::_exit(1);
        };
    };
    ChildRun baseline, hostile, included;
    for (auto _ : state) {
        baseline = inChild([] {
            Fixture fixture([](const std::string& id) { return "http://127.0.0.1:9/" + id + ".txt"; });
            FilterUpdater updater(fixture.store);
            updater.update(fixture.settings, FilterUpdater::Mode::cachedOnly);
        });
        hostile = inChild(one("hostile"));
        included = inChild(one("four"));
    }
    state.counters["publicListsMB"] = baseline.peakMB;
    state.counters["hostileMB"] = hostile.peakMB;
    state.counters["hostileSeconds"] = hostile.seconds;
    state.counters["fourIncludesMB"] = included.peakMB;
    state.counters["fourIncludesSeconds"] = included.seconds;
    state.counters["hostileToPublic"] = hostile.peakMB / baseline.peakMB;
    state.counters["fourIncludesToPublic"] = included.peakMB / baseline.peakMB;
    state.counters["allFinished"] = baseline.ok && hostile.ok && included.ok ? 1 : 0;
}

BENCHMARK(parseOnly)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(convertOnly)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(cachedOnly)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(forcedLocal)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(peakMemory)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
