#pragma once

#include <QString>

#include <array>
#include <optional>

namespace ovelix {

// The main window's three tabs, in the toolbar picker's order. The raw value
// is the case name.
enum class HalvonTab { home, protection, settings };

inline constexpr std::array<HalvonTab, 3> kAllHalvonTabs{HalvonTab::home, HalvonTab::protection,
                                                          HalvonTab::settings};

QString rawValue(HalvonTab tab);
// The tab whose raw value is exactly `raw`; none for any other text.
std::optional<HalvonTab> halvonTabFromRaw(const QString& raw);
QString title(HalvonTab tab);
QString symbol(HalvonTab tab);

} // namespace ovelix
