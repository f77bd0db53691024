#pragma once

#include "core/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// The filter-list compiler's result of its last update ("status.json").
struct UpdateStatus {
    // One list's result.
    struct ListStatus {
        std::int64_t rules = 0;
        std::int64_t unsupported = 0;
        std::optional<std::string> version;
        std::optional<TimePoint> downloaded;
        std::optional<std::string> error;

        bool operator==(const ListStatus&) const = default;

        static std::optional<ListStatus> decode(const Json& json);
        Json encode() const;
    };

    std::optional<TimePoint> lastUpdate;
    std::map<std::string, ListStatus> lists;               // by list id
    std::map<std::string, std::int64_t> blockerRules;      // by content-blocker slot
    std::map<std::string, std::int64_t> droppedForLimit;   // by content-blocker slot

    bool operator==(const UpdateStatus&) const = default;

    static UpdateStatus empty() { return {}; }

    // Sum of the rules of every slot; saturates instead of overflowing.
    std::int64_t totalBlockerRules() const;
    // The lists that failed outright: an error and no rules, in table order.
    std::vector<ListStatus> failingLists() const;
    std::optional<std::string> firstError() const;

    // Reading follows the store's rules: `lists`, `blockerRules` and
    // `droppedForLimit` must be present, `lastUpdate` may be left out.
    static std::optional<UpdateStatus> decode(const Json& json);
    Json encode() const;
};

bool readJson(const Json& value, UpdateStatus::ListStatus& out);

} // namespace ovelix
