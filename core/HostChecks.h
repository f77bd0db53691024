#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ovelix {

// True when the text holds an ASCII character other than a letter, a digit,
// "-", "." or "_". Characters outside ASCII are not examined (international
// names are the caller's business); the empty text gives false.
bool hostHasInvalidCharacter(std::string_view host);

// What a user typed into a "website" field, reduced to a bare lower-case host
// name: white space trimmed, scheme, path, query, fragment, port and one
// leading "www." removed. None when the rest is not a plausible host (no dot,
// longer than 253 characters, or an invalid character). Also reachable as
// AppSettings::normalizedHost.
std::optional<std::string> normalizedHost(std::string_view input);

// The text from a byte offset to its end; `position` must lie within the text
// (at most its size) and come from a search in the same text.
inline std::string suffixFrom(std::string_view text, std::size_t position)
{
    return std::string(text.substr(position));
}

// An absolute address: a scheme (a letter, then letters, digits, "+", "-" or
// "."), a colon and a non-empty rest, with no white space or control
// characters anywhere.
bool isAbsoluteAddress(std::string_view text);

} // namespace ovelix
