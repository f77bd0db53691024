/*
 * Converts between the full settings and the smaller payload that travels between machines. On one
 * machine make() picks the shared fields and encode() turns them into JSON; on another decode()
 * reads them back and apply() lays them over the local settings. hasSameContent() tells whether an
 * upload would change anything, and mergeForEnable() joins both sides when synchronisation is
 * switched on. The functions keep no state of their own, so a new shared field has to be added to
 * each step it passes through.
 */
#include "core/SyncedSettings.h"

#include "core/FilterCatalog.h"
#include "core/Text.h"

#include <algorithm>

namespace ovelix {

namespace {

// Order and length count: {"a", "b"} differs from {"b", "a"}. Comparing under NFC keeps a composed
// and a decomposed accent from passing for a change.
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) { return text::nfcEquals(x, y); });
}

// The pieces of `text` between line feeds, empty pieces dropped, each trimmed
// of spaces and tabs (line breaks other than the line feed stay).
std::vector<std::string> ruleLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // `start` may equal the size, for an empty text or after a final line feed; that last round
    // adds nothing. "a\n\n b \n" gives "a" and "b".
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        // Emptiness is tested before trimming, so a line of blanks alone still yields an empty
        // string, which callers have to expect.
        if (end > start)
            lines.push_back(text::trimSpacesAndTabs(text.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

} // namespace

SyncedSettings SyncedSettings::make(const AppSettings& settings, TimePoint modified, std::string device)
{
    SyncedSettings payload;
    payload.level = settings.level;
    // For the other levels the lists are not sent; apply() works them out again from the level on
    // the receiving machine.
    if (settings.level == ProtectionLevel::custom)
        payload.customLists = settings.enabledLists;
    payload.autoRegionalLists = settings.autoRegionalLists;
    payload.extraLanguageLists = settings.extraLanguageLists;
    const auto adult = FilterCatalog::adultListIDs();
    // One enabled adult list is enough to set the flag, and apply() then turns on all of them.
    payload.adultBlocking = std::any_of(adult.begin(), adult.end(),
                                        [&](const std::string& id) { return settings.enabledLists.count(id) > 0; });
    payload.allowlist = settings.allowlist;
    payload.userRules = settings.userRules;
    payload.youtubeAdBlocking = settings.youtubeAdBlocking;
    payload.youtubeHideShorts = settings.youtubeHideShorts;
    payload.modified = modified;
    payload.device = std::move(device);
    return payload;
}

// `modified` and `device` are left out on purpose of the comparison: make() stamps a new date each
// time, so with them SettingsSync::push would find a difference on every call.
bool SyncedSettings::hasSameContent(const SyncedSettings& other) const
{
    return level == other.level && customLists == other.customLists && autoRegionalLists == other.autoRegionalLists
        && extraLanguageLists == other.extraLanguageLists && adultBlocking == other.adultBlocking
        && sameTexts(allowlist, other.allowlist) && text::nfcEquals(userRules, other.userRules)
        && youtubeAdBlocking == other.youtubeAdBlocking && youtubeHideShorts == other.youtubeHideShorts;
}

AppSettings SyncedSettings::apply(const AppSettings& current, const std::vector<std::string>& preferredLanguages) const
{
    // Starting from the current settings keeps the local value of whatever the payload does not
    // carry.
    AppSettings settings = current;
    settings.autoRegionalLists = autoRegionalLists;
    settings.extraLanguageLists = extraLanguageLists;
    settings.allowlist = allowlist;
    settings.userRules = userRules;
    settings.youtubeAdBlocking = youtubeAdBlocking;
    settings.youtubeHideShorts = youtubeHideShorts;
    if (level == ProtectionLevel::custom) {
        settings.level = ProtectionLevel::custom;
        settings.enabledLists = customLists;
    } else {
        // After the fields above, so the level's lists follow the synchronised
        // regional and language choices.
        settings.applyLevel(level, preferredLanguages);
    }
    // Has to follow the choice of lists above, which would otherwise overwrite it. The flag also
    // wins over `customLists`: an adult id in there is erased when the flag is off.
    for (const std::string& id : FilterCatalog::adultListIDs()) {
        if (adultBlocking)
            settings.enabledLists.insert(id);
        else
            settings.enabledLists.erase(id);
    }
    return settings;
}

// The remote entry wins for the level, lists and switches; only the allowlist and the user rules
// gain local additions. The result still has the remote date and device, which
// SettingsSync::setEnabled replaces by calling make() again.
SyncedSettings SyncedSettings::mergeForEnable(const SyncedSettings& remote, const AppSettings& local)
{
    SyncedSettings merged = remote;

    for (const std::string& host : local.allowlist) {
        // The search covers hosts added in earlier rounds too, so a host listed twice locally is
        // added once.
        const bool present = std::any_of(merged.allowlist.begin(), merged.allowlist.end(),
                                         [&](const std::string& h) { return text::nfcEquals(h, host); });
        if (!present)
            merged.allowlist.push_back(host);
    }

    std::set<std::string> remoteLines;
    // Only the lookup keys are normalised; an added rule keeps its local spelling, less the blanks
    // around it.
    for (const std::string& line : ruleLines(remote.userRules))
        remoteLines.insert(text::nfc(line));
    std::vector<std::string> added;
    for (const std::string& line : ruleLines(local.userRules)) {
        if (!line.empty() && remoteLines.count(text::nfc(line)) == 0)
            added.push_back(line);
    }
    // Nothing new: the stored text stays byte for byte, odd line ends included.
    if (!added.empty()) {
        // Line breaks at the end go first, so that the join leaves no blank line. Remote "a\nb\n"
        // with local "b\nc" adds only "c" and gives "a\nb\nc".
        std::string rules = text::trimNewlines(remote.userRules);
        for (const std::string& line : added) {
            if (!rules.empty())
                rules += '\n';
            rules += line;
        }
        merged.userRules = std::move(rules);
    }
    return merged;
}

std::optional<std::string> SyncedSettings::encode() const
{
    OrderedJson json = OrderedJson::object();
    json["level"] = level;
    json["customLists"] = customLists;
    json["autoRegionalLists"] = autoRegionalLists;
    json["extraLanguageLists"] = extraLanguageLists;
    json["adultBlocking"] = adultBlocking;
    json["allowlist"] = allowlist;
    json["userRules"] = userRules;
    json["youtubeAdBlocking"] = youtubeAdBlocking;
    json["youtubeHideShorts"] = youtubeHideShorts;
    // Written as a number of seconds, which decode() reads back with readReferenceDate; the two
    // have to stay a pair, since SettingsSync orders entries by this date.
    json["modified"] = referenceSeconds(modified);
    json["device"] = device;
    return writeJsonOrdered(json, SlashStyle::Escaped);
}

std::optional<SyncedSettings> SyncedSettings::decode(std::string_view bytes)
{
    const auto json = parseJson(bytes);
    if (!json || !json->is_object())
        return std::nullopt;
    SyncedSettings payload;
    JsonRecordReader reader(*json);
    // An entry that lacks one of these keys is refused as a whole. SettingsSync then acts as if
    // none were stored: checkRemote() ignores it, and setEnabled() uploads the local settings in
    // its place.
    reader.required("level", payload.level)
        .required("customLists", payload.customLists)
        .required("autoRegionalLists", payload.autoRegionalLists)
        .required("extraLanguageLists", payload.extraLanguageLists)
        .required("adultBlocking", payload.adultBlocking)
        .required("allowlist", payload.allowlist)
        .required("userRules", payload.userRules)
        .required("youtubeAdBlocking", payload.youtubeAdBlocking)
        .required("youtubeHideShorts", payload.youtubeHideShorts)
        .required("modified", payload.modified, readReferenceDate)
        .required("device", payload.device);
    // The reader is tested once after the whole chain, so a half-filled payload never leaves this
    // function.
    if (!reader)
        return std::nullopt;
    return payload;
}

} // namespace ovelix
