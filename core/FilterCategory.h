#pragma once

#include "core/Json.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace ovelix {

// Where a filter list is shown and counted. The raw value (the case name) is
// the category's JSON form.
enum class FilterCategory { ads, privacy, annoyances, security, parental, regional, custom };

inline constexpr std::array<FilterCategory, 7> kAllFilterCategories{
    FilterCategory::ads,      FilterCategory::privacy,  FilterCategory::annoyances, FilterCategory::security,
    FilterCategory::parental, FilterCategory::regional, FilterCategory::custom};

std::string_view rawValue(FilterCategory category);
std::optional<FilterCategory> filterCategoryFromRaw(std::string_view raw);
std::string_view title(FilterCategory category);
std::string_view summary(FilterCategory category);

bool readJson(const Json& value, FilterCategory& out);
void to_json(Json& json, FilterCategory category);
void to_json(OrderedJson& json, FilterCategory category);

} // namespace ovelix
