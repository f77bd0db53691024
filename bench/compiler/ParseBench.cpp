// How fast whole filter lists parse on one core: the goal is the full public
// set (EasyList and the uBlock lists, about 3.9 MB) in under 40 ms.
// Reports bytes/s (MB/s) and rules/s for each list and for the whole set.

#include "core/compiler/FilterListText.h"
#include "core/compiler/Preprocessor.h"
#include "core/compiler/RuleParser.h"
#include "tools/filterparse/ListSummary.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// One list held in memory, so that parsing is measured on text already loaded.
struct ListFile {
    std::string name;
    std::string text;
};

// The position in this vector is the argument of parseOneList. It must stay defined above that
// benchmark's registration, which reads its size during static initialisation, in order of
// definition.
const std::vector<std::string> kListNames {
    "easylist.txt", "ubo-filters.txt", "ubo-badware.txt", "ubo-privacy.txt", "ubo-quick-fixes.txt",
    "ubo-unbreak.txt",
};

const std::vector<ListFile>& lists()
{
    // Filled on the first call and kept for the whole process. An unreadable file ends the program
    // with status 1, so no figure is reported for a partial set.
    static const std::vector<ListFile> kLists = [] {
        std::vector<ListFile> loaded;
        for (const std::string& name : kListNames) {
            std::optional<std::string> text = ovelix::readListFile(std::string(OVELIX_FILTER_LISTS_DIR) + "/" + name);
            if (!text) {
                std::cerr << "cannot read " << name << " in " << OVELIX_FILTER_LISTS_DIR << '\n';
                std::exit(1);
            }
            loaded.push_back({ name, std::move(*text) });
        }
        return loaded;
    }();
    return kLists;
}

// Both counts are for a single iteration and are multiplied here: 10 iterations over 3,900,000
// bytes report 39,000,000 bytes processed. The plain rules counter stays at the count of one
// iteration.
void reportThroughput(benchmark::State& state, std::int64_t bytes, std::int64_t rules)
{
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["rules/s"] = benchmark::Counter(static_cast<double>(state.iterations() * rules),
        benchmark::Counter::kIsRate);
    state.counters["rules"] = static_cast<double>(rules);
}

void parseWholeSet(benchmark::State& state)
{
    std::int64_t bytes = 0;
    std::int64_t rules = 0;
    for (auto _ : state) {
        // Starting again from zero leaves the totals of one pass after the loop, as
        // reportThroughput() expects.
        bytes = rules = 0;
        for (const ListFile& list : lists()) {
            ovelix::ParsedList parsed = ovelix::FilterListText::parse(list.text);
            bytes += static_cast<std::int64_t>(list.text.size());
            rules += static_cast<std::int64_t>(parsed.rules.size());
            // Keeps the compiler from dropping a parse whose result is otherwise hardly used.
            benchmark::DoNotOptimize(parsed);
        }
    }
    reportThroughput(state, bytes, rules);
}
BENCHMARK(parseWholeSet)->Unit(benchmark::kMillisecond);

void parseOneList(benchmark::State& state)
{
    const ListFile& list = lists()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(list.name);
    std::int64_t rules = 0;
    for (auto _ : state) {
        ovelix::ParsedList parsed = ovelix::FilterListText::parse(list.text);
        rules = static_cast<std::int64_t>(parsed.rules.size());
        benchmark::DoNotOptimize(parsed);
    }
    reportThroughput(state, static_cast<std::int64_t>(list.text.size()), rules);
}
// DenseRange includes both ends, hence the -1: six names give the arguments 0 to 5, each a valid
// index into lists().
BENCHMARK(parseOneList)->DenseRange(0, static_cast<int>(kListNames.size()) - 1)->Unit(benchmark::kMillisecond);

// The line splitting and conditional blocks alone, to see what the rule
// parser itself costs.
void preprocessWholeSet(benchmark::State& state)
{
    // Counts the same bytes as parseWholeSet, so the two throughput figures compare directly.
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const ListFile& list : lists()) {
            auto lines = ovelix::Preprocessor::process(list.text);
            bytes += static_cast<std::int64_t>(list.text.size());
            benchmark::DoNotOptimize(lines);
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(preprocessWholeSet)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
