#pragma once

// Byte-level helpers for the compiler's hot path. Filter lists are almost all
// ASCII, so every helper decides on the bytes first and only decodes UTF-8
// when it meets a byte of 0x80 or above.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovelix::textscan {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the scalar value that starts at `i` and moves `i` past it. A
// malformed sequence yields U+FFFD and consumes one byte, as a lenient UTF-8
// reader does.
char32_t decodeUtf8(std::string_view text, std::size_t& i);

// Removes leading and trailing space separators and tabs: the set of
// text::trimSpacesAndTabs, returned as a view so that no line is copied.
std::string_view trimSpaces(std::string_view text);

inline bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline char asciiLower(char c) { return isAsciiUpper(c) ? static_cast<char>(c + 32) : c; }
inline bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || isAsciiUpper(c); }
inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Unicode letter (general category L) and number (general category N) classes.
bool isLetter(char32_t c);
bool isNumber(char32_t c);
// Combining marks (general category M) belong to the character before them.
bool isMark(char32_t c);

// Position of the first of the given characters at or after `from`, or npos.
// A plain loop: the standard find_first_of calls memchr once per byte.
template <char... Set>
constexpr std::size_t findAny(std::string_view text, std::size_t from = 0)
{
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (((c == Set) || ...))
            return i;
    }
    return std::string_view::npos;
}

inline bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace ovelix::textscan
