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
constexpr std::string_view kHostEnd = "[/:]";
constexpr std::string_view kFinalSeparator = "([^a-zA-Z0-9_.%-].*)?$";

bool isHostWordCharacter(char c)
{
    return textscan::isAsciiLetter(c) || textscan::isAsciiDigit(c) || c == '-' || c == '_';
}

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

} // namespace

std::optional<std::string> urlFilterRegex(const NetworkRule& rule)
{
    if (rule.isRegex)
        return translateRegex(rule.pattern);

    std::string_view pattern = rule.pattern;
    if (pattern.empty() || pattern == "*")
        return std::string(".*");

    bool domainAnchor = false;
    bool startAnchor = false;
    bool endAnchor = false;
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
    bool host = domainAnchor;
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
            host = host && c == '.';
        } else {
            out += c;
            ++literals;
            host = host && isHostWordCharacter(c);
        }
    }
    if (endAnchor && !closed)
        out += '$';
    if (literals < 3 && !domainAnchor && !startAnchor && rule.ifDomains.empty())
        return std::nullopt;
    return out;
}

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
            const char next = expression[++i];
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
        case '{':
        case '}':
            return std::nullopt;
        case '(':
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
