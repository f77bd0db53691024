#pragma once

#include "core/compiler/ParseOutcome.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace ovelix {

// Turns one filter-list line into a rule or the reason it was skipped. Pure
// functions over the line; the only data are the fixed tables below.
namespace RuleParser {

// Element-hiding separators in the order they are tried at each position.
inline constexpr std::array<std::string_view, 8> cosmeticMarkers {
    "#@?#", "#@$#", "#@%#", "#?#", "#$#", "#%#", "#@#", "##",
};

// Fragments that mark a selector a content blocker cannot carry.
inline constexpr std::array<std::string_view, 24> unsupportedCosmeticTokens {
    ":has-text(",      ":contains(",     ":-abp-",         ":matches-css",  ":matches-attr(",
    ":matches-prop(",  ":matches-path(", ":matches-media(", ":min-text-length(", ":nth-ancestor(",
    ":upward(",        ":xpath(",        ":remove(",       ":remove-attr(", ":remove-class(",
    ":style(",         ":watch-attr(",   ":others(",       ":spath(",       ":if(",
    ":if-not(",        ":shadow(",       "[-ext-",         ":matches-property(",
};

// Any line: comments, hosts-file lines, element-hiding lines, network rules.
ParseOutcome parse(std::string_view line);

// None when the trimmed line is not a hosts-file line.
std::optional<ParseOutcome> parseHostsLine(std::string_view trimmed);

// None when the trimmed line is not an element-hiding line; it is then tried
// as a network rule.
std::optional<ParseOutcome> parseCosmetic(std::string_view trimmed);

ParseOutcome parseNetwork(std::string_view trimmed);

// Position of the slash that closes a regular expression in a text that
// begins with "/", or none.
std::optional<std::size_t> regexEnd(std::string_view text);

// Whether the text after a "$" reads as an option list.
bool looksLikeOptions(std::string_view text);

// The option list split at commas not preceded by a backslash. The pieces
// are slices of `options`.
std::vector<std::string_view> splitOptions(std::string_view options);

// Applies one option to the rule; false when the compiler does not support it.
bool applyOption(std::string_view option, NetworkRule& rule);

// A plain CSS syntax check: balanced quotes, brackets and parentheses, no
// braces, no dangling combinator.
bool isValidSelector(std::string_view selector);

} // namespace RuleParser

// The host of a pattern "||host" or "||host^", letter case unchanged; none for
// any other pattern.
std::optional<std::string_view> anchoredHost(std::string_view pattern);

} // namespace ovelix
