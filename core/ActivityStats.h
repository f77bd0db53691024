#pragma once

#include "core/Json.h"

#include <cstdint>
#include <optional>

namespace ovelix {

// Activity counters kept for the web extension ("stats.json").
struct ActivityStats {
    std::int64_t videoAdsRemoved = 0;
    std::int64_t linksCleaned = 0;
    TimePoint since;

    bool operator==(const ActivityStats&) const = default;

    // Zero counters, counting from `now`.
    static ActivityStats startingAt(TimePoint now) { return {0, 0, now}; }

    // All three keys are required.
    static std::optional<ActivityStats> decode(const Json& json);
    Json encode() const;
};

} // namespace ovelix
