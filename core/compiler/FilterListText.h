#pragma once

#include "core/compiler/ParsedList.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovelix {

// Turns the whole text of a filter list into its rules, includes, header
// fields and skip counts.
namespace FilterListText {

ParsedList parse(std::string_view text);

// The same reading without holding the rules, for lists too large to keep
// parsed: each accepted rule goes to `onRule` in line order, and the list
// returned has no rules.
// With `wanted`, a line it refuses is neither parsed nor counted.
ParsedList scan(std::string_view text, const std::function<void(ParsedRule&&)>& onRule,
                const std::function<bool(std::string_view)>& wanted = {});

// The value of a "! Key: value" header line; none when the line is not that
// header or its value is empty.
std::optional<std::string> headerValue(std::string_view key, std::string_view line);

} // namespace FilterListText

} // namespace ovelix
