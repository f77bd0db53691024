#include "core/compiler/RuleParser.h"

#include "core/HostChecks.h"
#include "core/compiler/DomainNames.h"
#include "core/compiler/TextScan.h"
#include "core/Text.h"

#include <cstring>
#include <string>

namespace ovelix {

namespace {

using textscan::startsWith;

constexpr std::size_t kMaxHostLength = 253;

// Every scalar value of a host gives at least one character of its ASCII
// form. A host with more scalar values than a host name may have characters
// can never match, so it is refused before it is lower-cased and encoded.
bool tooLongToEncode(std::string_view host)
{
    std::size_t scalars = 0;
    for (const char c : host) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++scalars > kMaxHostLength)
            return true;
    }
    return false;
}

bool startsWithCosmeticMarker(std::string_view text)
{
    for (const std::string_view marker : RuleParser::cosmeticMarkers) {
        if (startsWith(text, marker))
            return true;
    }
    return false;
}

// Calls `visit` with each option piece; stops and returns false as soon as
// `visit` does. Same pieces as RuleParser::splitOptions, without a vector.
template <typename Visit>
bool forEachOption(std::string_view options, Visit&& visit)
{
    std::size_t start = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t comma = options.find(',', i);
        if (comma == std::string_view::npos)
            break;
        if (comma > 0 && options[comma - 1] == '\\') {
            i = comma + 1;
            continue;
        }
        if (!visit(options.substr(start, comma - start)))
            return false;
        start = i = comma + 1;
    }
    if (start < options.size())
        return visit(options.substr(start));
    return true;
}

enum class Option {
    script,
    image,
    styleSheet,
    font,
    media,
    fetch,
    websocket,
    ping,
    other,
    frame,
    document,
    popup,
    all,
    thirdParty,
    firstParty,
    matchCase,
    important,
    badfilter,
    elemhide,
    generichide,
    specifichide,
    domain,
    redirectLike,
    ignored,
};

struct OptionName {
    std::string_view name;
    Option option;
};

constexpr OptionName kOptionNames[] = {
    { "script", Option::script },
    { "image", Option::image },
    { "stylesheet", Option::styleSheet },
    { "css", Option::styleSheet },
    { "font", Option::font },
    { "media", Option::media },
    { "xmlhttprequest", Option::fetch },
    { "xhr", Option::fetch },
    { "websocket", Option::websocket },
    { "ping", Option::ping },
    { "beacon", Option::ping },
    { "other", Option::other },
    { "object", Option::other },
    { "object-subrequest", Option::other },
    { "subdocument", Option::frame },
    { "frame", Option::frame },
    { "document", Option::document },
    { "doc", Option::document },
    { "popup", Option::popup },
    { "all", Option::all },
    { "third-party", Option::thirdParty },
    { "3p", Option::thirdParty },
    { "strict3p", Option::thirdParty },
    { "first-party", Option::firstParty },
    { "1p", Option::firstParty },
    { "strict1p", Option::firstParty },
    { "match-case", Option::matchCase },
    { "important", Option::important },
    { "badfilter", Option::badfilter },
    { "elemhide", Option::elemhide },
    { "ehide", Option::elemhide },
    { "generichide", Option::generichide },
    { "ghide", Option::generichide },
    { "specifichide", Option::specifichide },
    { "shide", Option::specifichide },
    { "domain", Option::domain },
    { "from", Option::domain },
    { "redirect", Option::redirectLike },
    { "rewrite", Option::redirectLike },
    { "empty", Option::redirectLike },
    { "mp4", Option::redirectLike },
    { "_", Option::ignored },
    { "", Option::ignored },
};

constexpr std::size_t kLongestOptionName = 17; // "object-subrequest"

std::optional<Option> lookUpOption(std::string_view lowerName)
{
    for (const OptionName& entry : kOptionNames) {
        if (entry.name.size() == lowerName.size() && entry.name == lowerName)
            return entry.option;
    }
    return std::nullopt;
}

// Looks the name up after the Unicode lower-case mapping. Almost every name
// is short ASCII and is lowered into a buffer on the stack.
std::optional<Option> lookUpOptionName(std::string_view name)
{
    if (text::isAscii(name)) {
        if (name.size() > kLongestOptionName)
            return std::nullopt;
        char buffer[kLongestOptionName];
        for (std::size_t i = 0; i < name.size(); ++i)
            buffer[i] = textscan::asciiLower(name[i]);
        return lookUpOption(std::string_view(buffer, name.size()));
    }
    // A few non-ASCII letters lower-case to ASCII ones (the Kelvin sign to "k").
    const std::string lowered = text::lowercased(name);
    return lookUpOption(lowered);
}

bool applyDomainOption(std::optional<std::string_view> value, NetworkRule& rule)
{
    if (!value || value->empty())
        return false;
    std::string_view rest = *value;
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        const std::string_view piece = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        if (piece.empty())
            continue;
        std::string domain = text::lowercased(piece);
        const bool negated = domain.front() == '~';
        if (negated)
            domain.erase(0, 1);
        if (!domain.empty() && domain.front() == '/')
            return false;
        (negated ? rule.unlessDomains : rule.ifDomains).push_back(std::move(domain));
    }
    return true;
}

void addType(NetworkRule& rule, ResourceType type, bool negated)
{
    (negated ? rule.negatedTypes : rule.types).insert(type);
}

// Option names of other blockers that this compiler recognises but cannot
// express; a rule that uses one is skipped as unsupported.
constexpr std::string_view kUnsupportedOptionNames[] = {
    "app",         "cname",       "content",      "cookie",         "csp",          "denyallow",
    "extension",   "genericblock", "header",      "hls",            "inline-font",  "inline-script",
    "ipaddress",   "jsinject",    "jsonprune",    "method",         "network",      "permissions",
    "popunder",    "queryprune",  "reason",       "redirect-rule",  "referrerpolicy", "removeheader",
    "removeparam", "replace",     "sitekey",        "stealth",
    "to",          "uritransform", "urlskip",     "urltransform",   "webrtc",       "xmlprune",
};

// True when every option of the list names an option this parser knows,
// whether it supports it or skips it. The names are read up to the first
// option the parser skips: the rule is skipped there whatever follows, and
// the values of such options ("ipaddress=/\\d{2,3}$/") may hold commas.
bool allOptionNamesKnown(std::string_view options)
{
    bool reachedUnsupported = false;
    const bool allSupported = forEachOption(options, [&reachedUnsupported](std::string_view option) {
        std::string_view name = option.substr(0, option.find('='));
        if (!name.empty() && name.front() == '~')
            name.remove_prefix(1);
        if (lookUpOptionName(name))
            return true;
        const std::string lowered = text::lowercased(name);
        for (const std::string_view known : kUnsupportedOptionNames) {
            if (known == lowered)
                reachedUnsupported = true;
        }
        return false;
    });
    return allSupported || reachedUnsupported;
}

// A line that begins with "/" and ends with "/" reads as one regular
// expression, yet it is often a pattern with options whose last value ends
// with "/" ("header=server:/^openresty\//"). Read as one expression, the
// options would be lost and the rule would block every request type. The
// position of the first "$" whose following text is an option list made only
// of known option names; none when there is no such "$" (a genuine expression
// such as "/ads\.js$/" keeps its anchor).
std::optional<std::size_t> optionsInsideExpression(std::string_view text)
{
    for (std::size_t dollar = text.find('$', 1); dollar != std::string_view::npos;
         dollar = text.find('$', dollar + 1)) {
        const std::string_view options = text.substr(dollar + 1);
        if (RuleParser::looksLikeOptions(options) && allOptionNamesKnown(options))
            return dollar;
    }
    return std::nullopt;
}

// "3p" and "1p" are option names that begin with a digit; a pattern such as
// "banner$300x250" must still not read as options.
bool startsWithPartyShorthand(std::string_view text)
{
    if (text.size() < 2 || (text[0] != '3' && text[0] != '1') || (text[1] != 'p' && text[1] != 'P'))
        return false;
    return text.size() == 2 || text[2] == ',' || text[2] == '=';
}

// A pattern that is nothing but a host name ("ads.example") or an IPv4
// address ("192.0.2.7"): lists of hosts write their entries so, and mean the
// host itself, not every address that holds the text somewhere.
bool isBareHost(std::string_view pattern)
{
    if (pattern.size() > kMaxHostLength)
        return false;
    std::size_t labels = 0;
    bool numeric = true;
    bool lastStartsWithLetter = false;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('.', start);
        if (end == std::string_view::npos)
            end = pattern.size();
        const std::string_view label = pattern.substr(start, end - start);
        if (label.empty() || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label) {
            const bool nonASCII = static_cast<unsigned char>(c) >= 0x80;
            if (!nonASCII && !textscan::isAsciiLetter(c) && !textscan::isAsciiDigit(c) && c != '-')
                return false;
            numeric = numeric && textscan::isAsciiDigit(c);
        }
        lastStartsWithLetter = textscan::isAsciiLetter(label.front()) || static_cast<unsigned char>(label.front()) >= 0x80;
        ++labels;
        start = end + 1;
    }
    return labels >= 2 && (lastStartsWithLetter || (numeric && labels == 4));
}

} // namespace

namespace RuleParser {

ParseOutcome parse(std::string_view line)
{
    const std::string_view trimmed = textscan::trimSpaces(line);
    if (trimmed.empty() || trimmed.front() == '!' || trimmed.front() == '[')
        return SkipReason::comment;
    if (trimmed.front() == '#' && !startsWithCosmeticMarker(trimmed))
        return SkipReason::comment;
    if (std::optional<ParseOutcome> hosts = parseHostsLine(trimmed))
        return std::move(*hosts);
    if (std::optional<ParseOutcome> cosmetic = parseCosmetic(trimmed))
        return std::move(*cosmetic);
    return parseNetwork(trimmed);
}

std::optional<ParseOutcome> parseHostsLine(std::string_view trimmed)
{
    if (trimmed.empty() || (trimmed.front() != '0' && trimmed.front() != '1' && trimmed.front() != ':'))
        return std::nullopt;
    if (!startsWith(trimmed, "0.0.0.0 ") && !startsWith(trimmed, "127.0.0.1 ") && !startsWith(trimmed, "::1 ")
        && !startsWith(trimmed, ":: "))
        return std::nullopt;

    // The host is the second piece between spaces and tabs; further names and
    // trailing comments are ignored.
    std::size_t hostStart = trimmed.find(' ');
    while (hostStart < trimmed.size() && (trimmed[hostStart] == ' ' || trimmed[hostStart] == '\t'))
        ++hostStart;
    if (hostStart >= trimmed.size())
        return SkipReason::invalid;
    const std::size_t hostEnd = textscan::findAny<' ', '\t'>(trimmed, hostStart);
    std::string host = text::lowercased(trimmed.substr(hostStart, hostEnd - hostStart));

    if (host.front() == '#' || host == "localhost" || host == "localhost.localdomain" || host == "local"
        || host == "broadcasthost" || host == "0.0.0.0")
        return SkipReason::comment;
    if (host.find('.') == std::string::npos)
        return SkipReason::comment;
    if (hostHasInvalidCharacter(host))
        return SkipReason::invalid;
    // Content blockers only take ASCII hosts: convert here as rule lines are
    // converted, and measure the length of the form that will be used.
    if (containsNonASCII(host)) {
        std::optional<std::string> ascii;
        if (!tooLongToEncode(host))
            ascii = toASCIIDomain(host);
        if (!ascii)
            return SkipReason::invalid;
        host = std::move(*ascii);
    }
    if (host.size() > kMaxHostLength)
        return SkipReason::invalid;

    std::string pattern;
    pattern.reserve(host.size() + 3);
    pattern += "||";
    pattern += host;
    pattern += '^';
    return ParseOutcome(NetworkRule(std::move(pattern)));
}

ParseOutcome parseNetwork(std::string_view trimmed)
{
    NetworkRule rule;
    std::string_view text = trimmed;
    if (startsWith(text, "@@")) {
        rule.isException = true;
        text.remove_prefix(2);
    }

    std::optional<std::string_view> options;
    std::optional<std::size_t> closing;
    if (!text.empty() && text.front() == '/')
        closing = regexEnd(text);
    if (closing && *closing + 1 == text.size()) {
        if (const std::optional<std::size_t> dollar = optionsInsideExpression(text)) {
            options = text.substr(*dollar + 1);
            text = text.substr(0, *dollar);
            // What is left is an expression only when it is closed by its last "/".
            closing = regexEnd(text);
            if (closing && *closing + 1 != text.size())
                closing.reset();
        }
    }
    std::string_view pattern = text;
    if (closing) {
        rule.isRegex = true;
        pattern = text.substr(1, *closing - 1);
        if (!options && *closing + 1 < text.size())
            options = text.substr(*closing + 2); // regexEnd guarantees a "$" here
    } else if (!options) {
        const std::size_t dollar = text.rfind('$');
        if (dollar != std::string_view::npos && looksLikeOptions(text.substr(dollar + 1))) {
            pattern = text.substr(0, dollar);
            options = text.substr(dollar + 1);
        }
    }

    if (options && !forEachOption(*options, [&](std::string_view option) { return applyOption(option, rule); }))
        return SkipReason::unsupportedOption;

    if (pattern.find(' ') != std::string_view::npos)
        return SkipReason::invalid;

    std::string bareHost;
    if (!options && !rule.isRegex && !rule.isException && isBareHost(pattern)) {
        bareHost.reserve(pattern.size() + 3);
        bareHost += "||";
        bareHost += pattern;
        bareHost += '^';
        pattern = bareHost;
    }

    if (containsNonASCII(pattern)) {
        std::optional<std::string_view> host;
        if (startsWith(pattern, "||"))
            host = anchoredHost(pattern);
        std::optional<std::string> ascii;
        if (host && !tooLongToEncode(*host))
            ascii = toASCIIDomain(*host);
        if (!ascii)
            return SkipReason::invalid;
        rule.pattern.reserve(ascii->size() + 3);
        rule.pattern += "||";
        rule.pattern += *ascii;
        rule.pattern += '^';
    } else {
        rule.pattern.assign(pattern);
    }
    return ParseOutcome(std::move(rule));
}

std::optional<std::size_t> regexEnd(std::string_view text)
{
    for (std::size_t i = text.size(); i-- > 1;) {
        if (text[i] != '/')
            continue;
        if (i + 1 == text.size() || text[i + 1] == '$')
            return i;
    }
    return std::nullopt;
}

bool looksLikeOptions(std::string_view text)
{
    if (text.empty())
        return false;
    std::size_t i = 0;
    const char32_t first = textscan::decodeUtf8(text, i);
    if (!(first == '~' || first == '_' || textscan::isLetter(first) || startsWithPartyShorthand(text)))
        return false;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '=' || c == ',')
            break;
        if (static_cast<unsigned char>(c) < 0x80) {
            if (!textscan::isAsciiLetter(c) && !textscan::isAsciiDigit(c) && c != '-' && c != '_' && c != '~')
                return false;
            ++i;
            continue;
        }
        const char32_t scalar = textscan::decodeUtf8(text, i);
        if (!textscan::isLetter(scalar) && !textscan::isNumber(scalar) && !textscan::isMark(scalar))
            return false;
    }
    return true;
}

std::vector<std::string_view> splitOptions(std::string_view options)
{
    std::vector<std::string_view> pieces;
    forEachOption(options, [&](std::string_view piece) {
        pieces.push_back(piece);
        return true;
    });
    return pieces;
}

bool applyOption(std::string_view option, NetworkRule& rule)
{
    const std::size_t equals = option.find('=');
    std::string_view name = option.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos)
        value = option.substr(equals + 1);
    const bool negated = !name.empty() && name.front() == '~';
    if (negated)
        name.remove_prefix(1);

    const std::optional<Option> known = lookUpOptionName(name);
    if (!known)
        return false;
    switch (*known) {
    case Option::script:
        addType(rule, ResourceType::script, negated);
        return true;
    case Option::image:
        addType(rule, ResourceType::image, negated);
        return true;
    case Option::styleSheet:
        addType(rule, ResourceType::styleSheet, negated);
        return true;
    case Option::font:
        addType(rule, ResourceType::font, negated);
        return true;
    case Option::media:
        addType(rule, ResourceType::media, negated);
        return true;
    case Option::fetch:
        addType(rule, ResourceType::fetch, negated);
        return true;
    case Option::websocket:
        addType(rule, ResourceType::websocket, negated);
        return true;
    case Option::ping:
        addType(rule, ResourceType::ping, negated);
        return true;
    case Option::other:
        addType(rule, ResourceType::other, negated);
        return true;
    case Option::frame:
        // The converter reads `document` among the negated types as "not in frames".
        if (negated)
            rule.negatedTypes.insert(ResourceType::document);
        else
            rule.subdocument = true;
        return true;
    case Option::document:
        if (!negated)
            rule.document = true;
        return true;
    case Option::popup:
        if (!negated)
            rule.popup = true;
        return true;
    case Option::all:
        rule.all = true;
        return true;
    case Option::thirdParty:
        rule.thirdParty = !negated;
        return true;
    case Option::firstParty:
        rule.thirdParty = negated;
        return true;
    case Option::matchCase:
        rule.matchCase = true;
        return true;
    case Option::important:
        rule.important = true;
        return true;
    case Option::badfilter:
        rule.badfilter = true;
        return true;
    case Option::elemhide:
        rule.elemhide = true;
        return rule.isException;
    case Option::generichide:
        rule.generichide = true;
        return rule.isException;
    case Option::specifichide:
        rule.specifichide = true;
        return rule.isException;
    case Option::domain:
        return applyDomainOption(value, rule);
    case Option::redirectLike:
        // A blocking rule then simply blocks; an exception cannot be expressed.
        return !rule.isException;
    case Option::ignored:
        return true;
    }
    return false;
}

} // namespace RuleParser

std::optional<std::string_view> anchoredHost(std::string_view pattern)
{
    if (!startsWith(pattern, "||"))
        return std::nullopt;
    std::string_view host = pattern.substr(2);
    if (!host.empty() && host.back() == '^')
        host.remove_suffix(1);
    if (host.empty() || textscan::findAny<'/', '*', '^', '|', '?', '=', '&', ':'>(host) != std::string_view::npos)
        return std::nullopt;
    return host;
}

} // namespace ovelix
