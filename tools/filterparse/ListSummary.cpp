/*
 * Measures one filter-list text and renders the counts as a short report. The text is walked
 * twice, by the preprocessor for the line counts and by the parser for rules and skip reasons, and
 * both results land in one summary. Summaries can be added up, so a total prints through the same
 * formatter as a single list.
 */
#include "tools/filterparse/ListSummary.h"

#include "core/compiler/FilterListText.h"
#include "core/compiler/Preprocessor.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace ovelix {

std::int64_t ListSummary::skippedLines() const
{
    std::int64_t total = 0;
    for (const auto& [reason, count] : parsed.skipped)
        total += count;
    return total;
}

std::int64_t ListSummary::skipped(SkipReason reason) const
{
    const auto found = parsed.skipped.find(reason);
    // A reason without an entry in the map counts as 0, so formatSummary can print a row for it
    // anyway.
    return found == parsed.skipped.end() ? 0 : found->second;
}

ListSummary& ListSummary::operator+=(const ListSummary& other)
{
    // Parsed rules, title and version are not merged. The total's rules() stays right because it
    // adds the two counters, and a sum started from an empty summary prints no title or version.
    bytes += other.bytes;
    activeLines += other.activeLines;
    networkRules += other.networkRules;
    cosmeticRules += other.cosmeticRules;
    bangLines += other.bangLines;
    for (const auto& [reason, count] : other.parsed.skipped)
        parsed.skipped[reason] += count;
    parsed.includes.insert(parsed.includes.end(), other.parsed.includes.begin(), other.parsed.includes.end());
    return *this;
}

ListSummary summarizeList(std::string_view text)
{
    ListSummary summary;
    summary.bytes = static_cast<std::int64_t>(text.size());
    for (const std::string_view line : Preprocessor::process(text)) {
        ++summary.activeLines;
        // front() needs a non-empty line, so this relies on process() yielding no empty ones.
        if (line.front() == '!')
            ++summary.bangLines;
    }
    summary.parsed = FilterListText::parse(text);
    // The conditional picks the counter to increment, so rules() equals the number of parsed
    // rules.
    for (const ParsedRule& rule : summary.parsed.rules)
        ++(rule.isNetwork() ? summary.networkRules : summary.cosmeticRules);
    return summary;
}

std::string formatSummary(std::string_view name, const ListSummary& summary)
{
    std::ostringstream out;
    out << name << ": " << summary.bytes << " bytes, " << summary.activeLines << " active lines\n";
    out << "  rules: " << summary.rules() << " (network " << summary.networkRules << ", element hiding "
        << summary.cosmeticRules << ")\n";
    out << "  comment lines (!): " << summary.bangLines << ", includes: " << summary.parsed.includes.size() << '\n';
    out << "  skipped: " << summary.skippedLines() << " (unsupported " << summary.parsed.unsupportedCount() << ")";
    for (const SkipReason reason : allSkipReasons)
        out << "\n    " << reason << ": " << summary.skipped(reason);
    out << '\n';
    if (summary.parsed.title)
        out << "  title: " << *summary.parsed.title << '\n';
    if (summary.parsed.version)
        out << "  version: " << *summary.parsed.version << '\n';
    return out.str();
}

std::optional<std::string> readListFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return std::nullopt;
    return text;
}

} // namespace ovelix
