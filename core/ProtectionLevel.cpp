/*
 * Holds the fixed facts about each protection level and the list ids it selects. The text and
 * strength getters all read one table through row(), and reading a level from JSON searches that
 * same table by raw value, so both directions agree. listsForLevel starts from the catalogue's
 * defaults and adds to them.
 */
#include "core/ProtectionLevel.h"

#include "core/FilterCatalog.h"

namespace ovelix {

namespace {

struct Row {
    std::string_view raw, title, summary;
    int strength;
};

const Row& row(ProtectionLevel level)
{
    // Indexed by the enum's numeric value, so the rows must keep the order of the enumerators:
    // lockdown is 3 and takes the fourth row. A new level needs its row at the matching place.
    static const Row rows[] = {
        {"standard", "Standard", "Ads and trackers.", 1},
        {"enhanced", "Enhanced", "Adds cookie banners and a second ad-blocking list.", 2},
        {"strict", "Strict", "Adds newsletter pop-ups, social widgets and other annoyances.", 3},
        {"lockdown", "Lockdown", "Everything, plus third-party cookies. Some sites may break.", 4},
        {"custom", "Custom", "Your own choice of filter lists.", 0},
    };
    return rows[static_cast<int>(level)];
}

constexpr const char* kEnhancedAdditions[] = {"easylist-cookies", "ubo-annoyances-cookies", "adguard-base"};
constexpr const char* kStrictAdditions[] = {"easylist-newsletters", "easylist-social", "easylist-annoyances",
                                            "ubo-annoyances-others"};

} // namespace

std::string_view rawValue(ProtectionLevel level)
{
    return row(level).raw;
}

std::string_view title(ProtectionLevel level)
{
    return row(level).title;
}

std::string_view summary(ProtectionLevel level)
{
    return row(level).summary;
}

int levelStrength(ProtectionLevel level)
{
    return row(level).strength;
}

std::optional<ProtectionLevel> protectionLevelFromRaw(std::string_view raw)
{
    // The match is exact, so "Strict" with a capital finds nothing. A level left out of
    // kAllProtectionLevels could be written but not read back.
    for (ProtectionLevel level : kAllProtectionLevels)
        if (rawValue(level) == raw)
            return level;
    return std::nullopt;
}

const std::array<ProtectionLevel, 4>& protectionPresets()
{
    static const std::array<ProtectionLevel, 4> presets{ProtectionLevel::standard, ProtectionLevel::enhanced,
                                                        ProtectionLevel::strict, ProtectionLevel::lockdown};
    return presets;
}

std::set<std::string> listsForLevel(ProtectionLevel level)
{
    std::set<std::string> ids = FilterCatalog::defaultEnabledIDs();
    // The steps add up: enhanced gains three ids, strict and lockdown those and four more. The set
    // absorbs an id that is already among the defaults.
    if (level == ProtectionLevel::enhanced || level == ProtectionLevel::strict || level == ProtectionLevel::lockdown)
        ids.insert(std::begin(kEnhancedAdditions), std::end(kEnhancedAdditions));
    if (level == ProtectionLevel::strict || level == ProtectionLevel::lockdown)
        ids.insert(std::begin(kStrictAdditions), std::end(kStrictAdditions));
    return ids;
}

bool readJson(const Json& value, ProtectionLevel& out)
{
    if (!value.is_string())
        return false;
    const auto level = protectionLevelFromRaw(value.get_ref<const std::string&>());
    if (!level)
        return false;
    out = *level;
    return true;
}

// The JSON library finds this overload by the argument's namespace; without it the enum would be
// written as a number.
void to_json(Json& json, ProtectionLevel level)
{
    json = std::string(rawValue(level));
}

void to_json(OrderedJson& json, ProtectionLevel level)
{
    json = std::string(rawValue(level));
}

} // namespace ovelix
