#pragma once

#include "core/Json.h"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ovelix {

// The user's one-knob choice of how much is filtered. The first four are
// presets that pick the catalogue lists and two privacy switches; `custom`
// means lists picked by hand. The raw value (the case name) is the JSON form.
enum class ProtectionLevel { standard, enhanced, strict, lockdown, custom };

inline constexpr std::array<ProtectionLevel, 5> kAllProtectionLevels{
    ProtectionLevel::standard, ProtectionLevel::enhanced, ProtectionLevel::strict, ProtectionLevel::lockdown,
    ProtectionLevel::custom};

std::string_view rawValue(ProtectionLevel level);
std::optional<ProtectionLevel> protectionLevelFromRaw(std::string_view raw);
std::string_view title(ProtectionLevel level);
std::string_view summary(ProtectionLevel level);
// Bars shown for the level: 1 to 4 for the presets, 0 for custom.
int levelStrength(ProtectionLevel level);

// The four presets in display order (custom excluded).
const std::array<ProtectionLevel, 4>& protectionPresets();

// The catalogue lists a level selects, before regional, hand-picked and
// parental lists: the defaults, plus the enhanced additions for enhanced,
// plus the strict additions for strict and lockdown. Custom gives the defaults.
std::set<std::string> listsForLevel(ProtectionLevel level);

bool readJson(const Json& value, ProtectionLevel& out);
void to_json(Json& json, ProtectionLevel level);
void to_json(OrderedJson& json, ProtectionLevel level);

} // namespace ovelix
