#pragma once

// Unicode text helpers of the core, on ICU. Texts are UTF-8; invalid bytes
// count as U+FFFD. Every "trim" names the exact character set it removes,
// one helper per set, each with an ASCII fast path.

#include <cstddef>
#include <string>
#include <string_view>

namespace ovelix::text {

// White space and newlines: general categories Zs, Zl and Zp, U+0009 to
// U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c);
// Spaces and tab only: general category Zs and U+0009.
bool isSpaceOrTab(char32_t c);
// Newlines only: U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isNewline(char32_t c);

std::string trimWhitespaceAndNewlines(std::string_view text);
std::string trimSpacesAndTabs(std::string_view text);
std::string trimNewlines(std::string_view text);

// Full Unicode lower-case mapping, independent of the user's locale
// ("İ" becomes "i" and a combining dot, "ΑΣ" becomes "ασ" with a final sigma).
std::string lowercased(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// Canonical composition (NFC), and equality of the NFC forms.
std::string nfc(std::string_view text);
bool nfcEquals(std::string_view a, std::string_view b);

bool isAscii(std::string_view text);

} // namespace ovelix::text
