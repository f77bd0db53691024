#include "core/compiler/DomainNames.h"

#include "core/compiler/TextScan.h"
#include "core/Text.h"

#include <cstdint>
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

    std::int64_t n = kInitialN;
    std::int64_t delta = 0;
    std::int64_t bias = kInitialBias;
    std::int64_t handled = basicCount;
    const auto length = static_cast<std::int64_t>(input.size());
    while (handled < length) {
        std::int64_t m = INT64_MAX;
        for (const char32_t c : input) {
            if (static_cast<std::int64_t>(c) >= n && static_cast<std::int64_t>(c) < m)
                m = c;
        }
        std::int64_t step = 0;
        if (__builtin_mul_overflow(m - n, handled + 1, &step) || __builtin_add_overflow(delta, step, &delta))
            return std::nullopt;
        n = m;
        for (const char32_t c : input) {
            if (static_cast<std::int64_t>(c) < n && __builtin_add_overflow(delta, 1, &delta))
                return std::nullopt;
            if (static_cast<std::int64_t>(c) == n) {
                std::int64_t q = delta;
                for (std::int64_t k = kBase;; k += kBase) {
                    const std::int64_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
                    if (q < t)
                        break;
                    output.push_back(encodeDigit(t + (q - t) % (kBase - t)));
                    q = (q - t) / (kBase - t);
                }
                output.push_back(encodeDigit(q));
                bias = adapt(delta, handled + 1, handled == basicCount);
                delta = 0;
                ++handled;
            }
        }
        if (__builtin_add_overflow(delta, 1, &delta))
            return std::nullopt;
        ++n;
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
            // Encoding takes time in the square of the label's length. No
            // label longer than a whole host name can match anything, so it
            // is refused here, where no caller can get around it.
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
