#pragma once

#include "core/FilterCategory.h"
#include "core/FilterList.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovelix {

// The built-in table of the filter lists the system offers and the queries
// that pick lists from it. The tables are built once; queries are computed
// on each call, in catalogue order.
class FilterCatalog {
public:
    using IdSet = std::set<std::string>;

    // The 34 entries in catalogue order.
    static const std::vector<FilterList>& all();
    // The first entry with this id, or nullptr.
    static const FilterList* entry(std::string_view id);

    // The entries of a category (none for `custom`).
    static std::vector<FilterList> lists(FilterCategory category);
    // The 11 lists switched on by default.
    static IdSet defaultEnabledIDs();
    // The parental (adult-content) lists.
    static IdSet adultListIDs();
    // The regional lists matching preferred language codes ("de-CH", "pt_BR"):
    // each code is lower-cased, split at "-" and "_" (empty pieces dropped)
    // and its first piece looked up exactly.
    static IdSet regionalListIDs(const std::vector<std::string>& preferredLanguages);

    // (language code, list id), 22 pairs in order.
    static const std::vector<std::pair<std::string, std::string>>& regionalListByLanguage();
    // List id → language display name, 14 entries.
    static const std::map<std::string, std::string>& languageNames();

    // Built-in rule texts (one rule per line, no final line feed), for the
    // filter-list compiler.
    static const std::string& builtInRules();
    static const std::string& youtubeAdRules();
};

} // namespace ovelix
