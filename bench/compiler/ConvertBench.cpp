// How fast the six public lists convert into the five blocker files on one
// core, and how much memory it takes: the goal is under 300 ms warm and under
// 256 MB peak. Parsing the same lists runs in the same binary as the baseline
// the conversion is compared with (the pipeline always does both). Also the
// bounded domain conversion against the unbounded encoder it protects.
//
// Reports, for the whole set: time, the rule count of each slot, the
// unsupported count, and the process's peak resident memory (the parsed
// rules included) before and after converting.

#include "core/compiler/DomainNames.h"
#include "core/compiler/FilterListText.h"
#include "core/compiler/SafariConverter.h"
#include "tools/filterparse/ListSummary.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace ovelix;

struct ListFile {
    const char* name;
    BlockerSlot slot;
    bool blockDocuments;
    std::string text;
};

// The catalogue's slots for the six lists.
std::vector<ListFile>& lists()
{
    static std::vector<ListFile> kLists = [] {
        std::vector<ListFile> loaded {
            { "easylist.txt", BlockerSlot::ads, false, {} },
            { "ubo-filters.txt", BlockerSlot::ads, false, {} },
            { "ubo-unbreak.txt", BlockerSlot::ads, false, {} },
            { "ubo-quick-fixes.txt", BlockerSlot::ads, false, {} },
            { "ubo-privacy.txt", BlockerSlot::privacy, false, {} },
            { "ubo-badware.txt", BlockerSlot::security, true, {} },
        };
        for (ListFile& list : loaded) {
            std::optional<std::string> text = readListFile(std::string(OVELIX_FILTER_LISTS_DIR) + "/" + list.name);
            if (!text) {
                std::cerr << "cannot read " << list.name << " in " << OVELIX_FILTER_LISTS_DIR << '\n';
                std::exit(1);
            }
            list.text = std::move(*text);
        }
        return loaded;
    }();
    return kLists;
}

double peakResidentMB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

const std::vector<ConverterSource>& sources()
{
    static const std::vector<ConverterSource> kSources = [] {
        std::vector<ConverterSource> parsed;
        for (const ListFile& list : lists())
            parsed.push_back({ list.slot, FilterListText::parse(list.text).rules, list.blockDocuments });
        return parsed;
    }();
    return kSources;
}

void parseSixLists(benchmark::State& state)
{
    std::int64_t rules = 0;
    for (auto _ : state) {
        rules = 0;
        for (const ListFile& list : lists()) {
            ParsedList parsed = FilterListText::parse(list.text);
            rules += static_cast<std::int64_t>(parsed.rules.size());
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.counters["rules"] = static_cast<double>(rules);
}
BENCHMARK(parseSixLists)->Unit(benchmark::kMillisecond);

void convertSixLists(benchmark::State& state)
{
    const std::vector<ConverterSource>& input = sources();
    const double before = peakResidentMB();
    ConversionResult result;
    for (auto _ : state) {
        result = SafariConverter::convert(input, ConverterOptions());
        benchmark::DoNotOptimize(result);
    }
    for (const BlockerSlot slot : kAllBlockerSlots)
        state.counters[std::string(rawValue(slot))] = static_cast<double>(result.blockers.at(slot).ruleCount);
    state.counters["unsupported"] = static_cast<double>(result.unsupported);
    state.counters["peakMB_parsed"] = before;
    state.counters["peakMB"] = peakResidentMB();
}
BENCHMARK(convertSixLists)->MinTime(3)->Unit(benchmark::kMillisecond);

// A label of distinct CJK characters: the encoder's worst case, since it
// walks the whole label once for every distinct character.
std::string longLabel(std::size_t bytes)
{
    std::string label;
    for (char32_t c = 0x4E00; label.size() < bytes; c = c == 0x9FFF ? 0x4E00 : c + 1) {
        label += static_cast<char>(0xE0 | (c >> 12));
        label += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        label += static_cast<char>(0x80 | (c & 0x3F));
    }
    return label;
}

void toASCIIDomain128KB(benchmark::State& state)
{
    const std::string domain = longLabel(128 * 1024) + ".com";
    for (auto _ : state)
        benchmark::DoNotOptimize(toASCIIDomain(domain));
}
BENCHMARK(toASCIIDomain128KB)->Unit(benchmark::kMicrosecond);

// The encoder itself on labels of 759 bytes (253 characters, the longest it
// is given), then 4 KB and 16 KB: its cost grows with the length times its
// logarithm, so the longer labels cost only a little more per character.
void punycodeEncodeUnbounded(benchmark::State& state)
{
    const std::string label = longLabel(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(punycodeEncode(label));
}
BENCHMARK(punycodeEncodeUnbounded)->Arg(759)->Arg(4096)->Arg(16384)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
