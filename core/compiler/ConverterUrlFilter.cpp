// Filter-list URL patterns and regular expressions as "url-filter"
// expressions. The content blocker's expressions are a small subset of
// regular expressions: no alternation, no counted repetition, no look-around,
// anchors only at the ends, and only a few escapes.

#include "core/compiler/SafariConverter.h"

#include "core/compiler/DomainNames.h"
#include "core/compiler/TextScan.h"

namespace ovelix::SafariConverter {

namespace {

constexpr std::string_view kDomainAnchor = R"(^[^:]+://+([^:/]+\.)?)";
constexpr std::string_view kSeparator = "[^a-zA-Z0-9_.%-]";
// Directly after a host only a port or a path can follow, so this short class replaces the general
// separator there.
constexpr std::string_view kHostEnd = "[/:]";
// Either the end of the address or a separator with anything after it. The optional group
// expresses that choice without alternation.
constexpr std::string_view kFinalSeparator = "([^a-zA-Z0-9_.%-].*)?$";

bool isHostWordCharacter(char c)
{
    return textscan::isAsciiLetter(c) || textscan::isAsciiDigit(c) || c == '-' || c == '_';
}

// "*" and "^" are missing on purpose: patternRegex handles both as pattern operators before it
// asks here.
bool isPatternSpecial(char c)
{
    switch (c) {
    case '.': case '+': case '?': case '$': case '(': case ')':
    case '[': case ']': case '{': case '}': case '|': case '\\':
        return true;
    default:
        return false;
    }
}

// "/" is missing because translateRegex handles it before asking.
bool isEscapableInRegex(char c)
{
    switch (c) {
    case '.': case '?': case '+': case '*': case '(': case ')': case '[': case ']':
    case '{': case '}': case '|': case '^': case '$': case '\\': case '-':
        return true;
    default:
        return false;
    }
}

bool isClassEscape(char c)
{
    return c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S';
}

// One character of a bracket expression starting at `i` (an escape counts as
// the character it stands for); advances `i` past it. None for an escape
// WebKit refuses there.
std::optional<char> classCharacter(std::string_view text, std::size_t& i)
{
    // The caller must make sure that `i` is inside the text.
    if (text[i] != '\\')
        return text[i++];
    if (i + 1 >= text.size() || isClassEscape(text[i + 1]) || textscan::isAsciiLetter(text[i + 1])
        || textscan::isAsciiDigit(text[i + 1]))
        return std::nullopt;
    i += 2;
    return text[i - 1];
}

// "{n}", "{n,}" or "{n,m}" at `i`: a counted repetition as the expression
// parser reads it; anything else there is a literal brace.
struct CountedRepetition {
    // Counts both braces, so adding it to the index of "{" steps past the whole repetition.
    std::size_t length = 0;
    std::uint64_t minimum = 0;
    // Empty means no upper limit, as in "{2,}".
    std::optional<std::uint64_t> maximum;
};

// "{3}" gives minimum and maximum 3 with length 3; "{2,}" gives minimum 2, no maximum and length
// 4.
std::optional<CountedRepetition> countedRepetition(std::string_view text, std::size_t i)
{
    const auto number = [&](std::size_t& at) -> std::optional<std::uint64_t> {
        const std::size_t start = at;
        std::uint64_t value = 0;
        // Ten digits cannot overflow 64 bits. An eleventh is left unread, so the closing brace is
        // not found and the text counts as a literal brace.
        while (at < text.size() && textscan::isAsciiDigit(text[at]) && at - start < 10)
            value = value * 10 + static_cast<std::uint64_t>(text[at++] - '0');
        if (at == start)
            return std::nullopt;
        return value;
    };
    std::size_t at = i + 1;
    CountedRepetition repetition;
    const auto minimum = number(at);
    if (!minimum)
        return std::nullopt;
    repetition.minimum = *minimum;
    repetition.maximum = minimum;
    if (at < text.size() && text[at] == ',') {
        ++at;
        repetition.maximum = number(at);
    }
    if (at >= text.size() || text[at] != '}')
        return std::nullopt;
    repetition.length = at + 1 - i;
    return repetition;
}

} // namespace

// Checks an expression in one pass from left to right and stops at the first thing the format
// refuses. The check happens here because WebKit rejects a whole rule list over a single bad
// expression. State is the open-group count and whether a quantifier may follow; each case
// advances `i` itself.
bool contentBlockerAccepts(std::string_view filter)
{
    if (filter.empty() || filter.size() > kMaxUrlFilterLength)
        return false;
    std::size_t depth = 0;
    // Whether the term just read can take a quantifier: a character, a class,
    // a group; not an anchor, another quantifier or an opening parenthesis.
    bool quantifiable = false;
    // Cannot wrap, as empty input has already been refused.
    const std::size_t last = filter.size() - 1;
    for (std::size_t i = 0; i < filter.size();) {
        const char c = filter[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte == 0)
            return false;
        switch (c) {
        case '^':
            // Only as the very first term of the whole expression.
            if (i != 0)
                return false;
            quantifiable = false;
            ++i;
            break;
        case '$':
            // Only as the very last term; nothing, not even ")", follows it.
            if (i != last)
                return false;
            quantifiable = false;
            ++i;
            break;
        case '|':
            return false;
        case '(':
            // "(?:" is the one accepted form, which shuts out look-around. The jump lands on the
            // colon and the step below passes it.
            if (i < last && filter[i + 1] == '?') {
                if (i + 2 > last || filter[i + 2] != ':')
                    return false;
                i += 2;
            }
            ++depth;
            quantifiable = false;
            ++i;
            break;
        case ')':
            if (depth == 0)
                return false;
            --depth;
            quantifiable = true;
            ++i;
            break;
        case '*':
        case '+':
        case '?':
            if (!quantifiable)
                return false;
            ++i;
            // "a+?" is taken as one quantifier. In "a+*" the star is refused, because nothing
            // quantifiable has been read since the plus.
            if (i < filter.size() && filter[i] == '?')
                ++i; // the lazy form
            quantifiable = false;
            break;
        case '{': {
            const std::optional<CountedRepetition> repetition = countedRepetition(filter, i);
            if (!repetition) {
                quantifiable = true; // a literal brace
                ++i;
                break;
            }
            // Only repetitions with a one-character equivalent pass: "{0,1}" is "?", "{0,}" is "*"
            // and "{1,}" is "+". "{2}", "{1,3}" and even "{1}" are refused.
            const bool optional = repetition->minimum == 0 && repetition->maximum == 1u;
            const bool unbounded = repetition->minimum <= 1 && !repetition->maximum;
            if (!quantifiable || !(optional || unbounded))
                return false;
            i += repetition->length;
            if (i < filter.size() && filter[i] == '?')
                ++i;
            quantifiable = false;
            break;
        }
        case '[': {
            ++i;
            if (i < filter.size() && filter[i] == '^')
                ++i;
            bool closed = false;
            while (i < filter.size()) {
                // A "]" closes the class wherever it stands unescaped, even directly after "[" or
                // "[^".
                if (filter[i] == ']') {
                    closed = true;
                    ++i;
                    break;
                }
                const auto byteAt = static_cast<unsigned char>(filter[i]);
                if (byteAt >= 0x80 || byteAt == 0)
                    return false;
                const std::optional<char> low = classCharacter(filter, i);
                if (!low)
                    return false;
                // A "-" just before "]" is a literal. Otherwise it forms a range whose ends must
                // be in order, so "a-z" passes and "z-a" does not.
                if (i + 1 < filter.size() && filter[i] == '-' && filter[i + 1] != ']') {
                    ++i;
                    const auto highByte = static_cast<unsigned char>(filter[i]);
                    if (highByte >= 0x80 || highByte == 0)
                        return false;
                    const std::optional<char> high = classCharacter(filter, i);
                    if (!high || static_cast<unsigned char>(*high) < static_cast<unsigned char>(*low))
                        return false;
                }
            }
            if (!closed)
                return false;
            quantifiable = true;
            break;
        }
        case '\\': {
            // Escaped punctuation stands for itself. Letter and digit escapes
            // are classes, word boundaries, back-references or control
            // characters, none of which the converter writes.
            if (i == last)
                return false;
            const char next = filter[i + 1];
            const auto nextByte = static_cast<unsigned char>(next);
            if (nextByte >= 0x80 || nextByte < 0x20 || textscan::isAsciiLetter(next) || textscan::isAsciiDigit(next))
                return false;
            quantifiable = true;
            i += 2;
            break;
        }
        default:
            quantifiable = true;
            ++i;
        }
    }
    // A group left open makes the expression unusable.
    return depth == 0;
}

// The final gate for both translators, which do not check everything themselves: length, reversed
// ranges and misplaced quantifiers are caught here.
std::optional<std::string> urlFilterRegex(const NetworkRule& rule)
{
    std::optional<std::string> filter = patternRegex(rule);
    if (filter && !contentBlockerAccepts(*filter))
        return std::nullopt;
    return filter;
}

// Translates one character at a time after stripping the anchors. "||ads.test^" becomes the domain
// anchor, then "ads\.test", then "[/:]". None means the pattern cannot be expressed or is too
// broad.
std::optional<std::string> patternRegex(const NetworkRule& rule)
{
    if (rule.isRegex)
        return translateRegex(rule.pattern);

    std::string_view pattern = rule.pattern;
    if (pattern.empty() || pattern == "*")
        return std::string(".*");

    bool domainAnchor = false;
    bool startAnchor = false;
    bool endAnchor = false;
    // The double bar must be tested before the single one, which is its prefix.
    if (textscan::startsWith(pattern, "||")) {
        domainAnchor = true;
        pattern.remove_prefix(2);
    } else if (pattern.front() == '|') {
        startAnchor = true;
        pattern.remove_prefix(1);
    }
    if (!pattern.empty() && pattern.back() == '|') {
        endAnchor = true;
        pattern.remove_suffix(1);
    }
    // Without an anchor the expression may match anywhere, so stars at an open end add nothing:
    // "*ads*" is written as "ads". Next to a "|" at that end they are kept.
    if (!domainAnchor && !startAnchor) {
        while (!pattern.empty() && pattern.front() == '*')
            pattern.remove_prefix(1);
    }
    if (!endAnchor) {
        while (!pattern.empty() && pattern.back() == '*')
            pattern.remove_suffix(1);
    }
    if (pattern.empty())
        return std::nullopt;

    std::string out;
    out.reserve(pattern.size() * 2 + kDomainAnchor.size() + kFinalSeparator.size());
    if (domainAnchor)
        out += kDomainAnchor;
    else if (startAnchor)
        out += '^';

    std::size_t literals = 0;
    // True while all text since "||" could be part of a host name. It decides what a final "^"
    // becomes: "[/:]" in "||ads.test^", but the general ending in "||ads.test/x^", where the slash
    // cleared it.
    bool host = domainAnchor;
    // Set when the final separator has been written, which already ends in "$".
    bool closed = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (static_cast<unsigned char>(c) >= 0x80 || c == ' ')
            return std::nullopt;
        if (c == '*') {
            out += ".*";
            host = false;
        } else if (c == '^') {
            if (i + 1 < pattern.size())
                out += kSeparator;
            else if (host)
                out += kHostEnd;
            else {
                out += kFinalSeparator;
                closed = true;
            }
            host = false;
        } else if (c == '\r' && i + 1 < pattern.size() && pattern[i + 1] == '\n') {
            // One character, as a line-break pair is one user-perceived character.
            out += "\r\n";
            ++i;
            ++literals;
            host = false;
        } else if (isPatternSpecial(c)) {
            out += '\\';
            out += c;
            ++literals;
            // The dot is the one special character that may occur in a host.
            host = host && c == '.';
        } else {
            out += c;
            ++literals;
            host = host && isHostWordCharacter(c);
        }
    }
    // For "foo^|" the separator has closed the expression; a second "$" would make
    // contentBlockerAccepts refuse it.
    if (endAnchor && !closed)
        out += '$';
    // A very short pattern with no anchor and no sites would hit countless addresses. "ad" is
    // refused and "ads" is kept; wildcards and separators do not count as literals.
    if (literals < 3 && !domainAnchor && !startAnchor && rule.ifDomains.empty())
        return std::nullopt;
    return out;
}

// Copies the expression, spelling out the shorthand classes and refusing what the format lacks:
// "ads\d+" becomes "ads[0-9]+". Range order and quantifiers are left to contentBlockerAccepts.
std::optional<std::string> translateRegex(std::string_view expression)
{
    if (expression.empty() || containsNonASCII(expression))
        return std::nullopt;
    std::string out;
    out.reserve(expression.size() + 16);
    bool inBrackets = false;
    const std::size_t last = expression.size() - 1;
    for (std::size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (c == '\\') {
            if (i == last)
                return std::nullopt;
            // Takes the escaped character along with its backslash, so "\[" does not open a class.
            const char next = expression[++i];
            // Inside a class the brackets are left out, as classes do not nest: "[\d-]" becomes
            // "[0-9-]".
            if (next == 'd')
                out += inBrackets ? "0-9" : "[0-9]";
            else if (next == 'w')
                out += inBrackets ? "a-zA-Z0-9_" : "[a-zA-Z0-9_]";
            else if (next == '/')
                out += '/';
            else if (isEscapableInRegex(next)) {
                out += '\\';
                out += next;
            } else
                return std::nullopt;
            continue;
        }
        // Must come before the switch: within a class "^", "$", "|" and "(" are ordinary or negate
        // it, and would be refused below.
        if (inBrackets) {
            if (c == ']')
                inBrackets = false;
            out += c;
            continue;
        }
        switch (c) {
        case '[':
            inBrackets = true;
            out += c;
            break;
        case '|':
        // Unescaped braces are refused outright, even "{0,1}", which contentBlockerAccepts would
        // let through.
        case '{':
        case '}':
            return std::nullopt;
        case '(':
            // Refuses every "(?" form, including the plain non-capturing group.
            if (i < last && expression[i + 1] == '?')
                return std::nullopt;
            out += c;
            break;
        case '^':
            if (i != 0)
                return std::nullopt;
            out += c;
            break;
        case '$':
            if (i != last)
                return std::nullopt;
            out += c;
            break;
        default:
            out += c;
        }
    }
    if (inBrackets)
        return std::nullopt;
    return out;
}

} // namespace ovelix::SafariConverter
