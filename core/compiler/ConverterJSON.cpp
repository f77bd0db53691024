// Rule text, file text and the fixed rules of the content-blocker files.

#include "core/compiler/SafariConverter.h"

#include "core/compiler/TextScan.h"

namespace ovelix {

std::string_view blockerSlotTitle(BlockerSlot slot)
{
    switch (slot) {
    case BlockerSlot::ads: return "Ads";
    case BlockerSlot::privacy: return "Privacy";
    case BlockerSlot::annoyances: return "Annoyances";
    case BlockerSlot::security: return "Security";
    case BlockerSlot::custom: return "Custom";
    }
    // Gives a value outside the listed slots a title too. The switch has no default, so a compiler
    // can warn when a new slot lacks a case.
    return "Custom";
}

std::string blockerSlotFileName(BlockerSlot slot)
{
    // The name is derived from the slot's raw value, so changing a raw value also changes which
    // file is meant.
    return "blocker-" + std::string(rawValue(slot)) + ".json";
}

namespace SafariConverter {

namespace {

// Writes one scalar value as one to four bytes, the lead byte telling how many. U+00E9 gives C3
// A9: 0xE9 >> 6 is 3, and the low six bits are 0x29. Surrogates and values above U+10FFFF are not
// checked for, so the caller must not pass them.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void appendLiteral(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // The loop header has no increment because the branches advance differently: decodeUtf8 moves
    // `i` past the sequence it read, while an ASCII byte moves it by one.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            // Re-encoding turns a malformed sequence into U+FFFD, so the file
            // is always valid UTF-8 whatever bytes a list held.
            appendUtf8(out, textscan::decodeUtf8(text, i));
            continue;
        }
        ++i;
        switch (b) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (b < 0x20) {
                out += "\\u00";
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 0xF]);
            } else {
                out.push_back(static_cast<char>(b));
            }
        }
    }
    out.push_back('"');
}

void appendArray(std::string& out, std::span<const std::string> strings)
{
    out.push_back('[');
    // The comma goes before each item but the first, so an empty list gives "[]".
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        appendLiteral(out, strings[i]);
    }
    out.push_back(']');
}

void appendSingleArray(std::string& out, std::string_view text)
{
    out.push_back('[');
    appendLiteral(out, text);
    out.push_back(']');
}

} // namespace

std::optional<Section> sectionFromRaw(std::int64_t raw)
{
    // Without this check the cast would accept any number and yield a Section with no enumerator
    // behind it. The bounds are written out by hand and must follow any change to the enumeration.
    if (raw < 0 || raw > 5)
        return std::nullopt;
    return static_cast<Section>(raw);
}

std::size_t Trigger::hashValue() const
{
    std::size_t seed = std::hash<std::string>()(urlFilter);
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    const auto mixList = [&](const std::optional<std::vector<std::string>>& list) {
        // The length plus one tells a missing list (0) from an empty one (1). It also marks where
        // a list begins, so the same domain in `ifDomain` or in `unlessDomain` feeds a different
        // sequence into the seed.
        mix(list ? list->size() + 1 : 0);
        if (list) {
            for (const std::string& item : *list)
                mix(std::hash<std::string>()(item));
        }
    };
    const auto mixText = [&](const std::optional<std::string>& text) {
        mix(text ? std::hash<std::string>()(*text) + 1 : 0);
    };
    mix(caseSensitive ? 1 : 0);
    mixList(resourceTypes);
    mixText(loadType);
    mixList(ifDomain);
    mixList(unlessDomain);
    mixList(ifTopURL);
    mixText(loadContext);
    return seed;
}

std::string jsonStringLiteral(std::string_view text)
{
    std::string out;
    // Room for the text and its two quotes; escapes can need more, and the string then grows.
    out.reserve(text.size() + 2);
    appendLiteral(out, text);
    return out;
}

std::string jsonStringArray(std::span<const std::string> strings)
{
    std::string out;
    appendArray(out, strings);
    return out;
}

// Keys come in a fixed order, so equal inputs give identical text. An optional that is not set
// leaves its key out, but one holding an empty list is still written, as "[]". With case
// sensitivity off, cookieTrigger and the cookie action give
// {"trigger":{"url-filter":".*","load-type":["third-party"]},"action":{"type":"block-cookies"}}.
std::string ruleJSON(const Trigger& trigger, const Action& action)
{
    std::string out;
    out.reserve(64 + trigger.urlFilter.size() + action.selector.size());
    out += "{\"trigger\":{\"url-filter\":";
    appendLiteral(out, trigger.urlFilter);
    if (trigger.caseSensitive)
        out += ",\"url-filter-is-case-sensitive\":true";
    if (trigger.resourceTypes) {
        out += ",\"resource-type\":";
        appendArray(out, *trigger.resourceTypes);
    }
    if (trigger.loadType) {
        out += ",\"load-type\":";
        // The trigger holds a single text, but the rule format expects an array for this key, as
        // it does for "load-context" below.
        appendSingleArray(out, *trigger.loadType);
    }
    if (trigger.ifDomain) {
        out += ",\"if-domain\":";
        appendArray(out, *trigger.ifDomain);
    }
    if (trigger.unlessDomain) {
        out += ",\"unless-domain\":";
        appendArray(out, *trigger.unlessDomain);
    }
    if (trigger.ifTopURL) {
        out += ",\"if-top-url\":";
        appendArray(out, *trigger.ifTopURL);
    }
    if (trigger.loadContext) {
        out += ",\"load-context\":";
        appendSingleArray(out, *trigger.loadContext);
    }
    out += "},\"action\":{\"type\":";
    switch (action.kind) {
    case Action::Kind::block: out += "\"block\""; break;
    case Action::Kind::blockCookies: out += "\"block-cookies\""; break;
    case Action::Kind::ignorePreviousRules: out += "\"ignore-previous-rules\""; break;
    case Action::Kind::cssDisplayNone:
        // Only this kind uses the selector; for the others `action.selector` is ignored.
        out += "\"css-display-none\",\"selector\":";
        appendLiteral(out, action.selector);
        break;
    }
    out += "}}";
    return out;
}

Trigger cookieTrigger()
{
    Trigger trigger(".*");
    trigger.loadType = "third-party";
    return trigger;
}

Trigger topFrameGuardTrigger()
{
    Trigger trigger(".*");
    // The "document" type also covers pages loaded in frames; the load context narrows the trigger
    // to the page itself.
    trigger.resourceTypes = std::vector<std::string> { "document" };
    trigger.loadContext = "top-frame";
    return trigger;
}

Trigger allowlistTrigger(std::string_view asciiSite)
{
    Trigger trigger(".*");
    trigger.ifDomain = std::vector<std::string> { "*" + std::string(asciiSite) };
    return trigger;
}

Trigger placeholderTrigger()
{
    // A host under the reserved "invalid" top-level domain: no real load
    // ever matches, yet the file is a valid, non-empty rule list.
    return Trigger(R"(^https?://ovelix-halvon-empty\.invalid/)");
}

std::string emptyBlockerJSON()
{
    return "[" + ruleJSON(placeholderTrigger(), Action::block()) + "]";
}

// Each rule must already be a complete JSON object, such as ruleJSON returns, because it is
// inserted without escaping or checking. No rules give an array with nothing in it;
// emptyBlockerJSON is the form that still holds one rule.
std::string blockerFileJSON(std::span<const std::string> rules)
{
    // Four characters for the brackets and their newlines, then two per rule for ",\n". The first
    // rule has no separator, so two rules of 100 characters reserve 208 and use 206.
    std::size_t size = 4;
    for (const std::string& rule : rules)
        size += rule.size() + 2;
    std::string out;
    out.reserve(size);
    out += "[\n";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (i > 0)
            out += ",\n";
        out += rules[i];
    }
    out += "\n]";
    return out;
}

} // namespace SafariConverter

} // namespace ovelix
