#pragma once

#include "core/FilterCategory.h"
#include "core/Json.h"

#include <optional>
#include <string>

namespace ovelix {

// One entry of the built-in filter catalogue.
struct FilterList {
    std::string id;      // identity in settings and views
    std::string name;    // display title
    std::string summary; // one line
    FilterCategory category = FilterCategory::ads;
    std::string url;                     // absolute https address of the list text
    std::optional<std::string> homepage; // the list project's page
    bool enabledByDefault = false;
    bool blocksNavigation = false; // the compiler also blocks whole pages of its hosts

    bool operator==(const FilterList&) const = default;

    // JSON with the field names as keys; "homepage" is left out when absent.
    Json toJson() const;
    // Every key is required except "homepage"; "url" and "homepage" must be
    // absolute addresses.
    static std::optional<FilterList> fromJson(const Json& json);
};

} // namespace ovelix
