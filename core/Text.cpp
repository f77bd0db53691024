/*
 * Trims, lower-cases, counts, normalizes and compares UTF-8 text. The three trims run through one
 * template and differ only in the character test they pass to it. Lower-casing, counting and
 * normalizing answer pure ASCII input without ICU; other input is converted to ICU's UTF-16
 * string, and back where the result is text. The equality test tries cheap answers before it
 * normalizes both sides.
 */
#include "core/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace ovelix::text {

namespace {

// Malformed bytes become U+FFFD here, so a round trip through toUtf8 can change invalid input. The
// length has to fit a 32-bit signed integer.
icu::UnicodeString toUnicode(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Removes leading and trailing scalars for which `inSet` holds. ASCII bytes
// are tested directly; other bytes are decoded as UTF-8 (U8_* treat invalid
// sequences as one scalar that is in no set).
template <typename InSet>
std::string trimmed(std::string_view text, InSet inSet)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        if (bytes[start] < 0x80) {
            if (!inSet(static_cast<char32_t>(bytes[start])))
                break;
            ++start;
            continue;
        }
        int32_t next = start;
        UChar32 c;
        // U8_NEXT moves its index past the whole sequence, so it works on a copy, and `start`
        // follows only once the scalar is known to be in the set. For a no-break space, a space
        // and "a" (C2 A0 20 61), `start` goes 0, 2, 3 and stops there.
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !inSet(static_cast<char32_t>(c)))
            break;
        start = next;
    }
    int32_t end = length;
    // A text made up wholly of removable characters has start == end already, so this loop is
    // skipped and the result is empty.
    while (end > start) {
        if (bytes[end - 1] < 0x80) {
            if (!inSet(static_cast<char32_t>(bytes[end - 1])))
                break;
            --end;
            continue;
        }
        int32_t previous = end;
        UChar32 c;
        // Giving `start` as the lower limit keeps the backward step out of the part already
        // trimmed.
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !inSet(static_cast<char32_t>(c)))
            break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool isSpaceSeparator(char32_t c)
{
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

} // namespace

bool isAscii(std::string_view text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

bool isWhitespaceOrNewline(char32_t c)
{
    if (c < 0x80)
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    // U+0085 is a control character by category, so the category test below would miss it.
    if (c == 0x85)
        return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isSpaceOrTab(char32_t c)
{
    if (c < 0x80)
        return c == ' ' || c == '\t';
    return isSpaceSeparator(c);
}

bool isNewline(char32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trimWhitespaceAndNewlines(std::string_view text)
{
    return trimmed(text, isWhitespaceOrNewline);
}

std::string trimSpacesAndTabs(std::string_view text)
{
    return trimmed(text, isSpaceOrTab);
}

std::string trimNewlines(std::string_view text)
{
    return trimmed(text, isNewline);
}

std::string lowercased(std::string_view text)
{
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // The string is mapped as a whole because a final sigma depends on its neighbours. Byte
    // offsets into the input do not carry over: "İ" takes two bytes, its result three.
    icu::UnicodeString unicode = toUnicode(text);
    unicode.toLower(icu::Locale::getRoot());
    return toUtf8(unicode);
}

std::size_t graphemeCount(std::string_view text)
{
    if (isAscii(text)) {
        // Every ASCII byte is one cluster, except that CR LF is one.
        std::size_t count = text.size();
        // "a\r\nb" has four bytes and counts as 3. Starting at 1 keeps `i - 1` in range.
        for (std::size_t i = 1; i < text.size(); ++i)
            if (text[i] == '\n' && text[i - 1] == '\r')
                --count;
        return count;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it)
        return 0;
    // The iterator works on this string without owning it, so the string must outlive the loop
    // below.
    const icu::UnicodeString unicode = toUnicode(text);
    it->setText(unicode);
    std::size_t count = 0;
    it->first();
    // Each step reaches the end of one cluster; the boundary at 0, set by first(), is not counted.
    while (it->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

std::string nfc(std::string_view text)
{
    if (isAscii(text))
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be deleted here.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return std::string(text);
    const icu::UnicodeString normalized = normalizer->normalize(toUnicode(text), status);
    if (U_FAILURE(status))
        return std::string(text);
    return toUtf8(normalized);
}

bool nfcEquals(std::string_view a, std::string_view b)
{
    if (a == b)
        return true;
    // Where the texts first differ, an ASCII character (or the end) on both
    // sides begins a different character of both canonical decompositions,
    // and nothing after it can change that: however long the texts (a rule
    // set is megabytes), they are not equal.
    const auto [inA, inB] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    auto asciiOrEnd = [](std::string_view text, std::string_view::const_iterator at) {
        return at == text.end() || static_cast<unsigned char>(*at) < 0x80;
    };
    // "abc" and "abd" end here. A composed "é" (C3 A9) against "e" with a combining accent (65 CC
    // 81) does not, because C3 is not ASCII; those two go on to the full comparison and are equal.
    if (asciiOrEnd(a, inA) && asciiOrEnd(b, inB))
        return false;
    if (isAscii(a) && isAscii(b))
        return false;
    return nfc(a) == nfc(b);
}

} // namespace ovelix::text
