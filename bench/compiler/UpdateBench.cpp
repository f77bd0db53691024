// One update of the filter-list compiler over the six public lists (EasyList
// and the uBlock lists): the goal for a cached-only update is under 1 s and
// 300 MB. Side by side in one run:
//   parseOnly      reading and parsing the six cached texts: the floor of any update
//   convertOnly    the converter over the already parsed rules
//   cachedOnly     the whole update without downloads (parse, convert, compare, write)
//   forcedLocal    the whole update downloading every list from a server on 127.0.0.1
// Peak memory of a cached-only update: run the filterupdate tool, which
// prints it (tools/filterupdate).

#include "core/Store.h"
#include "core/compiler/CurlHttpSession.h"
#include "core/compiler/FilterListText.h"
#include "core/compiler/FilterUpdater.h"
#include "core/compiler/SafariConverter.h"

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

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

BENCHMARK(parseOnly)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(convertOnly)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(cachedOnly)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(forcedLocal)->Unit(benchmark::kMillisecond)->MinTime(3);

} // namespace

BENCHMARK_MAIN();
