#include "core/compiler/DomainNames.h"

#include "core/compiler/TextScan.h"
#include "core/Text.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace ovelix {

namespace {

constexpr std::int64_t kBase = 36;
constexpr std::int64_t kTMin = 1;
constexpr std::int64_t kTMax = 26;
constexpr std::int64_t kSkew = 38;
constexpr std::int64_t kDamp = 700;
constexpr std::int64_t kInitialBias = 72;
constexpr std::int64_t kInitialN = 128;

char encodeDigit(std::int64_t digit)
{
    return digit < 26 ? static_cast<char>('a' + digit) : static_cast<char>('0' + (digit - 26));
}

std::int64_t adapt(std::int64_t delta, std::int64_t numPoints, bool firstTime)
{
    delta = firstTime ? delta / kDamp : delta / 2;
    delta += delta / numPoints;
    std::int64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

constexpr std::size_t kMaxEncodedLabelScalars = 253;

bool scalarCountExceeds(std::string_view text, std::size_t limit)
{
    std::size_t scalars = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++scalars > limit)
            return true;
    }
    return false;
}

} // namespace

bool containsNonASCII(std::string_view text)
{
    return !text::isAscii(text);
}

std::optional<std::string> punycodeEncode(std::string_view label)
{
    std::vector<char32_t> input;
    input.reserve(label.size());
    for (std::size_t i = 0; i < label.size();)
        input.push_back(textscan::decodeUtf8(label, i));

    std::string output;
    for (const char32_t c : input) {
        if (c < 0x80)
            output.push_back(static_cast<char>(c));
    }
    const auto basicCount = static_cast<std::int64_t>(output.size());
    if (basicCount > 0)
        output.push_back('-');

    // The encoder walks the code points in increasing order and, for each
    // occurrence, counts the smaller code points before it since the last
    // occurrence. Walking the whole label once per code point would take time
    // in the square of its length; instead the occurrences are sorted once and
    // the positions of the smaller code points are counted in a Fenwick tree.
    const std::size_t length = input.size();
    std::vector<std::uint32_t> counts(length + 1, 0);
    const auto mark = [&](std::size_t position) {
        for (std::size_t i = position + 1; i <= length; i += i & (~i + 1))
            ++counts[i];
    };
    // Marked positions below `end` (exclusive).
    const auto below = [&](std::size_t end) {
        std::int64_t sum = 0;
        for (std::size_t i = end; i > 0; i -= i & (~i + 1))
            sum += counts[i];
        return sum;
    };
    std::vector<std::pair<char32_t, std::uint32_t>> occurrences;
    for (std::size_t i = 0; i < length; ++i) {
        if (input[i] < 0x80)
            mark(i);
        else
            occurrences.emplace_back(input[i], static_cast<std::uint32_t>(i));
    }
    std::sort(occurrences.begin(), occurrences.end());

    std::int64_t n = kInitialN;
    std::int64_t delta = 0;
    std::int64_t bias = kInitialBias;
    std::int64_t handled = basicCount;
    for (std::size_t group = 0; group < occurrences.size();) {
        const std::int64_t m = occurrences[group].first;
        std::size_t groupEnd = group;
        while (groupEnd < occurrences.size() && occurrences[groupEnd].first == occurrences[group].first)
            ++groupEnd;
        std::int64_t step = 0;
        if (__builtin_mul_overflow(m - n, handled + 1, &step) || __builtin_add_overflow(delta, step, &delta))
            return std::nullopt;
        n = m;
        std::size_t from = 0; // the first position after the last occurrence
        for (std::size_t k = group; k < groupEnd; ++k) {
            const std::size_t position = occurrences[k].second;
            if (__builtin_add_overflow(delta, below(position) - below(from), &delta))
                return std::nullopt;
            std::int64_t q = delta;
            for (std::int64_t digit = kBase;; digit += kBase) {
                const std::int64_t t = digit <= bias ? kTMin : (digit >= bias + kTMax ? kTMax : digit - bias);
                if (q < t)
                    break;
                output.push_back(encodeDigit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            output.push_back(encodeDigit(q));
            bias = adapt(delta, handled + 1, handled == basicCount);
            delta = 0;
            ++handled;
            from = position + 1;
        }
        if (__builtin_add_overflow(delta, below(length) - below(from), &delta)
            || __builtin_add_overflow(delta, 1, &delta))
            return std::nullopt;
        ++n;
        for (std::size_t k = group; k < groupEnd; ++k)
            mark(occurrences[k].second);
        group = groupEnd;
    }
    return output;
}

// True when some label of the domain as written holds more scalar values than
// a non-ASCII label may have and a character that stays non-ASCII when
// lower-cased. Lower-casing never shortens a label, and of the non-ASCII
// characters only the Kelvin sign becomes ASCII; so such a domain is refused
// without lower-casing what may be a very long text.
bool hasOverlongNonASCIILabel(std::string_view domain)
{
    std::size_t scalars = 0;
    bool nonASCII = false;
    for (std::size_t i = 0; i <= domain.size(); ++i) {
        if (i == domain.size() || domain[i] == '.') {
            if (nonASCII && scalars > kMaxEncodedLabelScalars)
                return true;
            scalars = 0;
            nonASCII = false;
            continue;
        }
        const auto b = static_cast<unsigned char>(domain[i]);
        if ((b & 0xC0) != 0x80)
            ++scalars;
        // The Kelvin sign U+212A is E2 84 AA.
        if (b >= 0xC0 && !(b == 0xE2 && i + 2 < domain.size() && static_cast<unsigned char>(domain[i + 1]) == 0x84
                           && static_cast<unsigned char>(domain[i + 2]) == 0xAA))
            nonASCII = true;
    }
    return false;
}

std::optional<std::string> toASCIIDomain(std::string_view domain)
{
    if (hasOverlongNonASCIILabel(domain))
        return std::nullopt;
    std::string lowered = text::lowercased(domain);
    if (!containsNonASCII(lowered))
        return lowered;

    std::string result;
    result.reserve(lowered.size() + 8);
    std::string_view rest = lowered;
    while (true) {
        const std::size_t dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (containsNonASCII(label)) {
            // No label longer than a whole host name can match anything,
            // so it is refused here, where no caller can get around it.
            if (scalarCountExceeds(label, kMaxEncodedLabelScalars))
                return std::nullopt;
            std::optional<std::string> encoded = punycodeEncode(label);
            if (!encoded)
                return std::nullopt;
            result += "xn--";
            result += *encoded;
        } else {
            result += label;
        }
        if (dot == std::string_view::npos)
            break;
        result.push_back('.');
        rest.remove_prefix(dot + 1);
    }
    return result;
}

} // namespace ovelix
