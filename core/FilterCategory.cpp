/*
 * Keeps the raw name, title and summary of each filter category in one table and converts
 * categories to and from JSON by raw name. Both directions use the same table, so changing a raw
 * name there changes what is written and stops older data with the former name from being read.
 */
#include "core/FilterCategory.h"

namespace ovelix {

namespace {

struct Row {
    std::string_view raw, title, summary;
};

// The enum value is the index, with no range check, so rows must stand in enum order: security is
// 3 and picks the fourth row. A new category needs its row at the same place.
const Row& row(FilterCategory category)
{
    static const Row rows[] = {
        {"ads", "Ad blocking", "Banners, video ads, pop-ups and sponsored content."},
        {"privacy", "Privacy", "Trackers, analytics and fingerprinting scripts."},
        {"annoyances", "Annoyances", "Cookie notices, newsletter pop-ups and social widgets."},
        {"security", "Security", "Malware, phishing and scam sites."},
        {"parental", "Parental control", "Adult content."},
        {"regional", "Language-specific", "Extra coverage for sites in a particular language."},
        {"custom", "Custom lists", "Lists you added by URL."},
    };
    return rows[static_cast<int>(category)];
}

} // namespace

std::string_view rawValue(FilterCategory category)
{
    return row(category).raw;
}

std::string_view title(FilterCategory category)
{
    return row(category).title;
}

std::string_view summary(FilterCategory category)
{
    return row(category).summary;
}

std::optional<FilterCategory> filterCategoryFromRaw(std::string_view raw)
{
    for (FilterCategory category : kAllFilterCategories)
        if (rawValue(category) == raw)
            return category;
    return std::nullopt;
}

bool readJson(const Json& value, FilterCategory& out)
{
    // get_ref throws when the value is not a string, so the type is tested first.
    if (!value.is_string())
        return false;
    const auto category = filterCategoryFromRaw(value.get_ref<const std::string&>());
    if (!category)
        return false;
    out = *category;
    return true;
}

void to_json(Json& json, FilterCategory category)
{
    json = std::string(rawValue(category));
}

void to_json(OrderedJson& json, FilterCategory category)
{
    json = std::string(rawValue(category));
}

} // namespace ovelix
