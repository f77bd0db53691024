#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ovelix {

// Keeps the lines of a filter list that are active for this compiler under
// the list's "!#if" / "!#else" / "!#endif" blocks.
class Preprocessor {
public:
    // The identifiers that are true in a condition; every other one is false.
    static const std::unordered_set<std::string_view>& definedSymbols();

    // The active, non-empty lines in text order, without their line breaks.
    // They are slices of `text`, which must outlive them.
    static std::vector<std::string_view> process(std::string_view text);

    // The value of one condition ("&&" binds tighter than "||"; "!" inverts).
    static bool evaluateCondition(std::string_view condition);

    // Calls `visit` with each line of `text` (empty lines included), split at
    // every Unicode line break.
    template <typename Visit>
    static void forEachLine(std::string_view text, Visit&& visit);

    // Calls `visit` with each line that `process` returns, without building
    // the array.
    template <typename Visit>
    static void forEachActiveLine(std::string_view text, Visit&& visit);

    // The conditional blocks open at one point of a text, fed line by line.
    class Blocks {
    public:
        // True when `line` (non-empty) is an ordinary line of an active
        // branch; control lines change the state and give false.
        bool accept(std::string_view line);

    private:
        struct Block {
            bool parentActive;
            bool condition;
        };
        bool m_active = true;
        std::vector<Block> m_open;
    };

private:
    // Length of the line break at `i`, or 0 when none starts there.
    static std::size_t lineBreakLength(std::string_view text, std::size_t i);
};

inline std::size_t Preprocessor::lineBreakLength(std::string_view text, std::size_t i)
{
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x0A && b <= 0x0D)
        return 1;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
        return 2; // NEXT LINE
    if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto b2 = static_cast<unsigned char>(text[i + 2]);
        if (b2 == 0xA8 || b2 == 0xA9)
            return 3; // LINE SEPARATOR, PARAGRAPH SEPARATOR
    }
    return 0;
}

template <typename Visit>
void Preprocessor::forEachLine(std::string_view text, Visit&& visit)
{
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < size) {
        // Eight bytes at a time while none is below 0x0E or at or above 0x80:
        // such bytes cannot start a line break.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if (((word - 0x0E0E0E0E0E0E0E0EULL) | word) & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= size)
            break;
        const auto b = static_cast<unsigned char>(data[i]);
        // Only these lead bytes can start a line break.
        if ((b > 0x0D || b < 0x0A) && b != 0xC2 && b != 0xE2) {
            ++i;
            continue;
        }
        const std::size_t length = lineBreakLength(text, i);
        if (length == 0) {
            ++i;
            continue;
        }
        visit(text.substr(start, i - start));
        i += length;
        start = i;
    }
    if (start < size)
        visit(text.substr(start));
}

template <typename Visit>
void Preprocessor::forEachActiveLine(std::string_view text, Visit&& visit)
{
    Blocks blocks;
    forEachLine(text, [&](std::string_view line) {
        if (!line.empty() && blocks.accept(line))
            visit(line);
    });
}

} // namespace ovelix
