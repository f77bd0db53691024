#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace ovelix {

// Why a filter-list line gave no rule. The raw value of each case is its name.
enum class SkipReason : std::uint8_t {
    comment,
    unsupportedOption,
    unsupportedCosmetic,
    scriptlet,
    invalid,
};

inline constexpr std::array<SkipReason, 5> allSkipReasons {
    SkipReason::comment, SkipReason::unsupportedOption, SkipReason::unsupportedCosmetic,
    SkipReason::scriptlet, SkipReason::invalid,
};

std::string_view rawValue(SkipReason reason);
std::optional<SkipReason> skipReasonFromRaw(std::string_view raw);
std::ostream& operator<<(std::ostream& out, SkipReason reason);

} // namespace ovelix
