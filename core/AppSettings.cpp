/*
 * Reads, writes, compares and adjusts the settings record. decode starts from the constructor's
 * defaults, lets a JsonRecordReader fill in the fields, and then settles the level, which may have
 * to be derived from the enabled lists. encode writes the same keys back. Comparison goes through
 * NFC forms for ids and texts, so differently composed Unicode does not count as a change.
 * applyLevel recomputes the list selection; assigning `level` alone leaves the lists as they were.
 */
#include "core/AppSettings.h"

#include "core/FilterCatalog.h"
#include "core/HostChecks.h"
#include "core/Text.h"

#include <algorithm>

namespace ovelix {

namespace {

bool readCustomList(const Json& value, CustomFilterList& out)
{
    auto list = CustomFilterList::decode(value);
    if (!list)
        return false;
    out = std::move(*list);
    return true;
}

// All or nothing: the lists are gathered in a local vector and `out` is replaced only after each
// element has decoded, so a bad third element leaves `out` untouched.
bool readCustomLists(const Json& value, std::vector<CustomFilterList>& out)
{
    if (!value.is_array())
        return false;
    std::vector<CustomFilterList> lists;
    for (const Json& element : value) {
        CustomFilterList list;
        if (!readCustomList(element, list))
            return false;
        lists.push_back(std::move(list));
    }
    out = std::move(lists);
    return true;
}

// Set equality by canonical forms; the byte comparison decides all-ASCII sets.
bool sameIds(const AppSettings::IdSet& a, const AppSettings::IdSet& b)
{
    if (a == b)
        return true;
    if (a.size() != b.size())
        return false;
    // An accented letter stored as one code point and the same letter stored as base plus
    // combining accent differ in bytes but share one NFC form, so two sets holding one of them
    // each compare equal here.
    AppSettings::IdSet na, nb;
    for (const auto& id : a)
        na.insert(text::nfc(id));
    for (const auto& id : b)
        nb.insert(text::nfc(id));
    return na == nb;
}

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    // Passing both end iterators makes the lengths count too, so a list that is only the beginning
    // of the other is not equal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) { return text::nfcEquals(x, y); });
}

} // namespace

AppSettings::AppSettings() : enabledLists(FilterCatalog::defaultEnabledIDs()) {}

std::optional<AppSettings> AppSettings::decode(const Json& json)
{
    AppSettings s;
    // Optional, so that an absent level can be told from a stored `standard`. If "enabledLists" is
    // absent as well, the constructor's default selection is still in place and the level comes
    // out as standard.
    std::optional<ProtectionLevel> level;
    JsonRecordReader r(json);
    r.field("protectionEnabled", s.protectionEnabled)
        .field("enabledLists", s.enabledLists)
        .field("autoRegionalLists", s.autoRegionalLists)
        .field("extraLanguageLists", s.extraLanguageLists)
        .optionalField("level", level)
        .field("customLists", s.customLists, readCustomLists)
        .field("userRules", s.userRules)
        .field("allowlist", s.allowlist)
        .field("blockThirdPartyCookies", s.blockThirdPartyCookies)
        .field("stripTrackingParameters", s.stripTrackingParameters)
        .field("sendGlobalPrivacyControl", s.sendGlobalPrivacyControl)
        .field("hideReferrer", s.hideReferrer)
        .field("youtubeAdBlocking", s.youtubeAdBlocking)
        .field("youtubeHideShorts", s.youtubeHideShorts)
        .field("autoUpdateHours", s.autoUpdateHours)
        .field("dns", s.dns, DNSSettings::decode);
    if (!r.ok())
        return std::nullopt;
    // Files from before levels existed: the default selection means standard,
    // anything else was picked by hand.
    s.level = level.value_or(sameIds(s.enabledLists, FilterCatalog::defaultEnabledIDs()) ? ProtectionLevel::standard
                                                                                          : ProtectionLevel::custom);
    return s;
}

Json AppSettings::encode() const
{
    Json custom = Json::array();
    for (const auto& list : customLists)
        custom.push_back(list.encode());
    return Json{
        {"protectionEnabled", protectionEnabled},
        {"level", level},
        {"autoRegionalLists", autoRegionalLists},
        {"extraLanguageLists", extraLanguageLists},
        {"enabledLists", enabledLists},
        {"customLists", std::move(custom)},
        {"userRules", userRules},
        {"allowlist", allowlist},
        {"blockThirdPartyCookies", blockThirdPartyCookies},
        {"stripTrackingParameters", stripTrackingParameters},
        {"sendGlobalPrivacyControl", sendGlobalPrivacyControl},
        {"hideReferrer", hideReferrer},
        {"youtubeAdBlocking", youtubeAdBlocking},
        {"youtubeHideShorts", youtubeHideShorts},
        {"autoUpdateHours", autoUpdateHours},
        {"dns", dns.encode()},
    };
}

// A new field has to be added here as well as in decode and encode, or a change to it would go
// unnoticed by this comparison.
bool AppSettings::operator==(const AppSettings& o) const
{
    return protectionEnabled == o.protectionEnabled && level == o.level && autoRegionalLists == o.autoRegionalLists
        && sameIds(extraLanguageLists, o.extraLanguageLists) && sameIds(enabledLists, o.enabledLists)
        && customLists == o.customLists && text::nfcEquals(userRules, o.userRules) && sameTexts(allowlist, o.allowlist)
        && blockThirdPartyCookies == o.blockThirdPartyCookies && stripTrackingParameters == o.stripTrackingParameters
        && sendGlobalPrivacyControl == o.sendGlobalPrivacyControl && hideReferrer == o.hideReferrer
        && youtubeAdBlocking == o.youtubeAdBlocking && youtubeHideShorts == o.youtubeHideShorts
        && autoUpdateHours == o.autoUpdateHours && dns == o.dns;
}

void AppSettings::applyLevel(ProtectionLevel newLevel, const std::vector<std::string>& preferredLanguages)
{
    level = newLevel;
    // Custom keeps the current selection and both switches as they are.
    if (newLevel == ProtectionLevel::custom)
        return;
    IdSet lists = listsForLevel(newLevel);
    if (autoRegionalLists)
        lists.merge(FilterCatalog::regionalListIDs(preferredLanguages));
    lists.insert(extraLanguageLists.begin(), extraLanguageLists.end());
    // The old selection is read before it is replaced. Parental lists are carried over; other ids,
    // including those the catalogue does not know, survive only if the level, the languages or
    // extraLanguageLists bring them in.
    for (const auto& id : enabledLists) {
        const FilterList* entry = FilterCatalog::entry(id);
        if (entry && entry->category == FilterCategory::parental)
            lists.insert(id);
    }
    enabledLists = std::move(lists);
    // A preset other than lockdown turns both switches off, even if they had been turned on by
    // hand.
    blockThirdPartyCookies = newLevel == ProtectionLevel::lockdown;
    hideReferrer = newLevel == ProtectionLevel::lockdown;
}

std::optional<std::string> AppSettings::normalizedHost(std::string_view input)
{
    // The qualified name reaches the free function; unqualified, the member would find itself and
    // recurse without end.
    return ovelix::normalizedHost(input);
}

} // namespace ovelix
