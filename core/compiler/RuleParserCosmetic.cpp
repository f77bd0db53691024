// Element-hiding lines: a list of sites, a separator such as "##", and a CSS
// selector. Only what a content blocker can carry becomes a rule.

#include "core/compiler/RuleParser.h"

#include "core/compiler/TextScan.h"
#include "core/Text.h"

#include <cstring>
#include <string>

namespace ovelix {

namespace {

using textscan::startsWith;

// Turns one filter line into an element-hiding rule, a reason to skip it, or "not a cosmetic
// line". parseCosmetic looks for the earliest separator, which splits the line into sites and
// body, then turns away bodies by marker, by token and by selector shape before it fills a rule.
// The same comma walk serves both the regex test on the sites and the final sorting of them into
// included and excluded ones. The enum values index RuleParser::cosmeticMarkers, so the two must
// keep the same order.
enum MarkerIndex : std::size_t {
    extendedException = 0,
    styleException = 1,
    scriptException = 2,
    extended = 3,
    style = 4,
    script = 5,
    hidingException = 6,
    hiding = 7,
};

struct Separator {
    std::size_t position;
    std::size_t marker;
};

std::optional<Separator> findSeparator(std::string_view line)
{
    // A "#" that starts no marker is passed over, so the search goes on to the next one.
    for (std::size_t at = line.find('#'); at != std::string_view::npos; at = line.find('#', at + 1)) {
        const std::string_view rest = line.substr(at);
        // The first match in array order wins: a marker that is the beginning of another must come
        // after it.
        for (std::size_t m = 0; m < RuleParser::cosmeticMarkers.size(); ++m) {
            if (startsWith(rest, RuleParser::cosmeticMarkers[m]))
                return Separator { at, m };
        }
    }
    return std::nullopt;
}

// Calls `visit` with each non-empty piece of the domain part, split at commas.
template <typename Visit>
bool forEachDomainPiece(std::string_view domains, Visit&& visit)
{
    while (!domains.empty()) {
        const std::size_t comma = domains.find(',');
        const std::string_view piece = domains.substr(0, comma);
        // Without the npos case, comma + 1 would wrap to 0 and the loop would never end.
        domains = comma == std::string_view::npos ? std::string_view() : domains.substr(comma + 1);
        // "a.test,,b.test" gives two visits, but a piece of spaces still reaches the visitor,
        // which has to trim it.
        if (!piece.empty() && !visit(piece))
            return false;
    }
    return true;
}

// A site written as a regular expression ("/^www\.example\./##.ad") is an
// element-hiding rule the compiler cannot carry, not a network rule that
// happens to hold "#": tell the two apart before the "/", "|" and "$" test.
bool hasRegexDomain(std::string_view domainPart)
{
    return !forEachDomainPiece(domainPart, [](std::string_view piece) {
        std::string_view domain = textscan::trimSpaces(piece);
        if (!domain.empty() && domain.front() == '~')
            domain.remove_prefix(1);
        return domain.empty() || domain.front() != '/';
    });
}

bool hasUnsupportedToken(std::string_view body)
{
    // Every token but one starts with ":"; look only where a ":" or "[" is.
    for (std::size_t at = textscan::findAny<':', '['>(body); at != std::string_view::npos;
         at = textscan::findAny<':', '['>(body, at + 1)) {
        const std::string_view rest = body.substr(at);
        for (const std::string_view token : RuleParser::unsupportedCosmeticTokens) {
            // A token that starts with anything but ":" or "[" would never be found here.
            if (token.front() == rest.front() && startsWith(rest, token))
                return true;
        }
    }
    return false;
}

} // namespace

namespace RuleParser {

// An empty optional means the line is not a cosmetic one; a line that is, but can't be carried,
// gives a SkipReason instead.
std::optional<ParseOutcome> parseCosmetic(std::string_view trimmed)
{
    const std::optional<Separator> separator = findSeparator(trimmed);
    if (!separator)
        return std::nullopt;

    const std::string_view domainPart = trimmed.substr(0, separator->position);
    // "||site.test/a##b" leaves "||site.test/a" as its domain part, so it is not taken as element
    // hiding.
    if (textscan::findAny<'/', '|', '$'>(domainPart) != std::string_view::npos && !hasRegexDomain(domainPart))
        return std::nullopt;

    const std::string_view marker = cosmeticMarkers[separator->marker];
    const std::string_view body = textscan::trimSpaces(trimmed.substr(separator->position + marker.size()));
    // Must come before the front() and back() calls below, which need a non-empty body.
    if (body.empty())
        return SkipReason::invalid;

    switch (separator->marker) {
    case script:
    case scriptException:
        return SkipReason::scriptlet;
    case style:
    case styleException:
        return SkipReason::unsupportedCosmetic;
    default:
        break;
    }
    // Scriptlets can also follow a marker that the switch lets through, so the body itself is
    // tested.
    if (startsWith(body, "+js(") || startsWith(body, "script:inject("))
        return SkipReason::scriptlet;
    if (body.front() == '^')
        return SkipReason::unsupportedCosmetic;
    if (hasUnsupportedToken(body) || !isValidSelector(body))
        return SkipReason::unsupportedCosmetic;

    CosmeticRule rule;
    // ".ad," becomes ".ad". A lone "," was refused by isValidSelector, so the selector can't end
    // up empty.
    rule.selector.assign(body.back() == ',' ? body.substr(0, body.size() - 1) : body);
    rule.isException = marker.find('@') != std::string_view::npos;

    // "Site.test,~sub.site.test" puts "site.test" in ifDomains and "sub.site.test" in
    // unlessDomains.
    const bool domainsSupported = forEachDomainPiece(domainPart, [&](std::string_view piece) {
        std::string domain = text::lowercased(textscan::trimSpaces(piece));
        const bool negated = !domain.empty() && domain.front() == '~';
        if (negated)
            domain.erase(0, 1);
        if (domain.empty())
            return true;
        // One such site refuses the whole rule; sites already stored go away with the local rule.
        if (domain.front() == '/' || domain.find('[') != std::string::npos)
            return false;
        (negated ? rule.unlessDomains : rule.ifDomains).push_back(std::move(domain));
        return true;
    });
    if (!domainsSupported)
        return SkipReason::unsupportedCosmetic;
    return ParseOutcome(std::move(rule));
}

bool isValidSelector(std::string_view selector)
{
    char quote = 0;
    int parentheses = 0;
    int brackets = 0;
    for (std::size_t i = 0; i < selector.size(); ++i) {
        const char c = selector[i];
        if (quote) {
            // i - 1 is in range, as the opening quote stands at an earlier index.
            if (c == quote && selector[i - 1] != '\\')
                quote = 0;
            // Quoted text is not counted, so [title="a)"] stays balanced.
            continue;
        }
        switch (c) {
        case '"':
        case '\'':
            quote = c;
            break;
        case '(':
            ++parentheses;
            break;
        case ')':
            --parentheses;
            break;
        case '[':
            ++brackets;
            break;
        case ']':
            --brackets;
            break;
        case '{':
        case '}':
            return false;
        default:
            break;
        }
        // Tested at each character, since ")a(" would end with a count of zero.
        if (parentheses < 0 || brackets < 0)
            return false;
    }
    if (quote || parentheses != 0 || brackets != 0)
        return false;
    if (selector.empty())
        return true;
    const char last = selector.back();
    const char first = selector.front();
    // A trailing comma passes, because parseCosmetic strips it afterwards.
    if (last == '>' || last == '+' || last == '~')
        return false;
    return !(first == '>' || first == '+' || first == '~' || first == ',');
}

} // namespace RuleParser

} // namespace ovelix
