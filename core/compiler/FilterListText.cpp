/*
 * Reads a filter list in a single pass and sorts each active line into a rule, an include, a
 * header field or a skip count. Both ways of reading share that pass: scan hands each accepted
 * rule to a callback, and parse is scan with a callback that gathers the rules into the returned
 * list. The preprocessor decides which lines are seen at all.
 */
#include "core/compiler/FilterListText.h"

#include "core/compiler/Preprocessor.h"
#include "core/compiler/RuleParser.h"
#include "core/compiler/TextScan.h"

namespace ovelix::FilterListText {

namespace {

constexpr std::string_view kIncludePrefix = "!#include ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

} // namespace

// The length test comes first because it makes the later indexing valid. For the key "Title" a
// line needs at least 5 + 3 = 8 characters, the size of "! Title:"; in "! Title: Ads" the value
// starts at offset 8 and is trimmed to "Ads". The key's letter case must match.
std::optional<std::string> headerValue(std::string_view key, std::string_view line)
{
    if (line.size() < key.size() + 3 || line[0] != '!' || line[1] != ' ' || line.compare(2, key.size(), key) != 0
        || line[2 + key.size()] != ':')
        return std::nullopt;
    const std::string_view value = textscan::trimSpaces(line.substr(key.size() + 3));
    if (value.empty())
        return std::nullopt;
    return std::string(value);
}

ParsedList parse(std::string_view text)
{
    std::vector<ParsedRule> rules;
    // A guess of one rule for each 40 bytes, so 4,000 bytes reserve room for 100; a wrong guess
    // costs only a reallocation or spare memory.
    rules.reserve(text.size() / 40);
    ParsedList list = scan(text, [&rules](ParsedRule&& rule) { rules.push_back(std::move(rule)); });
    list.rules = std::move(rules);
    return list;
}

ParsedList scan(std::string_view text, const std::function<void(ParsedRule&&)>& onRule,
                const std::function<bool(std::string_view)>& wanted)
{
    // A byte-order mark written by some editors is no part of the first line;
    // left in, it would hide that line's header or rule.
    if (textscan::startsWith(text, kByteOrderMark))
        text.remove_prefix(kByteOrderMark.size());

    ParsedList list;
    // Indexed by a reason's numeric value, so each value must be below the number of reasons.
    std::array<std::int64_t, allSkipReasons.size()> skipped {};

    Preprocessor::forEachActiveLine(text, [&](std::string_view line) {
        if (line.front() != '!') {
            if (wanted && !wanted(line))
                return;
            ParseOutcome outcome = RuleParser::parse(line);
            if (ParsedRule* rule = outcome.rule())
                onRule(std::move(*rule));
            else
                ++skipped[static_cast<std::size_t>(*outcome.skipReason())];
            return;
        }
        if (textscan::startsWith(line, kIncludePrefix)) {
            list.includes.emplace_back(textscan::trimSpaces(line.substr(kIncludePrefix.size())));
            return;
        }
        // One line sets at most one field, and a set field never changes; a
        // "Version" line before the "Title" line still gives the version.
        if (!list.title) {
            if (std::optional<std::string> title = headerValue("Title", line)) {
                list.title = std::move(title);
                return;
            }
        }
        // The first match of either key wins: a "Last modified" line ahead of "Version" keeps its
        // date as the version.
        if (!list.version) {
            std::optional<std::string> version = headerValue("Version", line);
            if (!version)
                version = headerValue("Last modified", line);
            if (version)
                list.version = std::move(version);
        }
    });

    for (const SkipReason reason : allSkipReasons) {
        // Reasons that never occurred get no entry.
        if (const std::int64_t count = skipped[static_cast<std::size_t>(reason)])
            list.skipped[reason] = count;
    }
    return list;
}

} // namespace ovelix::FilterListText
