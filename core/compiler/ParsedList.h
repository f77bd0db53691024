#pragma once

#include "core/compiler/ParsedRule.h"
#include "core/compiler/SkipReason.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// One filter list's text, parsed.
struct ParsedList {
    // Accepted rules in line order.
    std::vector<ParsedRule> rules;
    // Paths of the include lines in text order.
    std::vector<std::string> includes;
    std::optional<std::string> title;
    std::optional<std::string> version;
    // Lines skipped per reason; a reason that skipped nothing has no entry.
    std::map<SkipReason, std::int64_t> skipped;

    // Lines skipped for any reason but `comment`.
    std::int64_t unsupportedCount() const
    {
        std::int64_t count = 0;
        for (const auto& [reason, lines] : skipped) {
            if (reason != SkipReason::comment)
                count += lines;
        }
        return count;
    }

    friend bool operator==(const ParsedList&, const ParsedList&) = default;
};

} // namespace ovelix
