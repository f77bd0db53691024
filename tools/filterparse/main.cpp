// filterparse [--show REASON] FILE...: parses each filter-list file and prints
// its counts by outcome and skip reason, then the totals when there is more
// than one file. With --show, it also prints every line skipped for REASON
// ("comment", "unsupportedOption", "unsupportedCosmetic", "scriptlet",
// "invalid").

#include "tools/filterparse/ListSummary.h"

#include "core/compiler/Preprocessor.h"
#include "core/compiler/RuleParser.h"

#include <iostream>
#include <string_view>
#include <vector>

namespace {

void showSkipped(std::string_view text, ovelix::SkipReason reason)
{
    for (const std::string_view line : ovelix::Preprocessor::process(text)) {
        if (line.front() != '!' && ovelix::RuleParser::parse(line).skipReason() == reason)
            std::cout << "  " << reason << ": " << line << '\n';
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<ovelix::SkipReason> show;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--show" && i + 1 < argc) {
            show = ovelix::skipReasonFromRaw(argv[++i]);
            if (!show) {
                std::cerr << "filterparse: unknown skip reason " << argv[i] << '\n';
                return 2;
            }
        } else {
            files.emplace_back(argument);
        }
    }
    if (files.empty()) {
        std::cerr << "usage: filterparse [--show REASON] FILE...\n";
        return 2;
    }

    ovelix::ListSummary total;
    int status = 0;
    for (const std::string& file : files) {
        const std::optional<std::string> text = ovelix::readListFile(file);
        if (!text) {
            std::cerr << "filterparse: cannot read " << file << '\n';
            status = 1;
            continue;
        }
        const ovelix::ListSummary summary = ovelix::summarizeList(*text);
        std::cout << ovelix::formatSummary(file, summary);
        if (show)
            showSkipped(*text, *show);
        total += summary;
    }
    if (files.size() > 1)
        std::cout << ovelix::formatSummary("total", total);
    return status;
}
