#pragma once

#include "core/compiler/ParsedList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovelix {

// What one list text gave, line by line.
struct ListSummary {
    std::int64_t bytes = 0;
    // Non-empty lines active under the list's conditional blocks.
    std::int64_t activeLines = 0;
    std::int64_t networkRules = 0;
    std::int64_t cosmeticRules = 0;
    // Active lines that begin with "!" (headers, comments, includes): never
    // handed to the rule parser.
    std::int64_t bangLines = 0;
    ParsedList parsed;

    std::int64_t rules() const { return networkRules + cosmeticRules; }
    std::int64_t skippedLines() const;
    std::int64_t skipped(SkipReason reason) const;

    ListSummary& operator+=(const ListSummary& other);
};

ListSummary summarizeList(std::string_view text);

// A few lines of counts, titled with `name`.
std::string formatSummary(std::string_view name, const ListSummary& summary);

// The whole file, or none when it cannot be read.
std::optional<std::string> readListFile(const std::string& path);

} // namespace ovelix
