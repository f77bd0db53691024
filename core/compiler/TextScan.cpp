/*
 * Decodes UTF-8 one scalar at a time, trims blanks from both ends of a view and classifies scalars
 * through ICU. Trimming compares ASCII bytes directly and calls the decoder only for bytes of 0x80
 * and above. Its result points into the caller's buffer and must not outlive it.
 */
#include "core/compiler/TextScan.h"

#include "core/Text.h"

#include <unicode/uchar.h>

namespace ovelix::textscan {

char32_t decodeUtf8(std::string_view text, std::size_t& i)
{
    // Reads without a bounds check, so `i` must be below the text's size on entry.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        value = b0 & 0x1F;
        minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        value = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        value = b0 & 0x07;
        minimum = 0x10000;
    } else {
        ++i;
        return kReplacementCharacter;
    }
    if (i + length > text.size()) {
        ++i;
        return kReplacementCharacter;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacementCharacter;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past the
    // Unicode range.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++i;
        return kReplacementCharacter;
    }
    i += length;
    return value;
}

std::string_view trimSpaces(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const char c = text[begin];
        if (c == ' ' || c == '\t') {
            ++begin;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80)
            break;
        std::size_t next = begin;
        if (!text::isSpaceOrTab(decodeUtf8(text, next)))
            break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const char c = text[end - 1];
        if (c == ' ' || c == '\t') {
            --end;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80)
            break;
        // Step back to the lead byte of the last scalar (at most four bytes).
        std::size_t lead = end - 1;
        while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
            --lead;
        std::size_t next = lead;
        const char32_t scalar = decodeUtf8(text, next);
        // If decoding stops short of `end`, the tail is not one whole scalar, as with a stray 0x80
        // after "a", and it stays.
        if (next != end || !text::isSpaceOrTab(scalar))
            break;
        end = lead;
    }
    return text.substr(begin, end - begin);
}

bool isLetter(char32_t c)
{
    return u_isalpha(static_cast<UChar32>(c));
}

bool isNumber(char32_t c)
{
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool isMark(char32_t c)
{
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

} // namespace ovelix::textscan
