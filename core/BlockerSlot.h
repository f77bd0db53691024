#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace ovelix {

// The compiler's five content-blocker rule files, in this order. The raw
// value names the file ("blocker-<raw>.json") and keys the per-slot counts of
// the update status.
enum class BlockerSlot { ads, privacy, annoyances, security, custom };

inline constexpr std::array<BlockerSlot, 5> kAllBlockerSlots{BlockerSlot::ads, BlockerSlot::privacy,
                                                             BlockerSlot::annoyances, BlockerSlot::security,
                                                             BlockerSlot::custom};

constexpr std::string_view rawValue(BlockerSlot slot)
{
    switch (slot) {
    case BlockerSlot::ads: return "ads";
    case BlockerSlot::privacy: return "privacy";
    case BlockerSlot::annoyances: return "annoyances";
    case BlockerSlot::security: return "security";
    case BlockerSlot::custom: return "custom";
    }
    return "custom";
}

constexpr std::optional<BlockerSlot> blockerSlotFromRaw(std::string_view raw)
{
    for (BlockerSlot slot : kAllBlockerSlots)
        if (rawValue(slot) == raw)
            return slot;
    return std::nullopt;
}

} // namespace ovelix
