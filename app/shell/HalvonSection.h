#pragma once

#include <QString>

#include <array>
#include <optional>

namespace ovelix {

// The ten settings pages of the main window's sidebar, in the sidebar's
// order. The raw value is the case name.
enum class HalvonSection { settings, extras, log, apps, userRules, allowlist, privacy, https, dns, extensions };

inline constexpr std::array<HalvonSection, 10> kAllHalvonSections{
    HalvonSection::settings,  HalvonSection::extras,    HalvonSection::log,     HalvonSection::apps,
    HalvonSection::userRules, HalvonSection::allowlist, HalvonSection::privacy, HalvonSection::https,
    HalvonSection::dns,       HalvonSection::extensions};

QString rawValue(HalvonSection section);
// The section whose raw value is exactly `raw`; none for any other text.
std::optional<HalvonSection> halvonSectionFromRaw(const QString& raw);
// The page's title, also the detail column's title.
QString title(HalvonSection section);
QString sidebarSymbol(HalvonSection section);

} // namespace ovelix
