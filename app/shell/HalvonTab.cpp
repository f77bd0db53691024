#include "app/shell/HalvonTab.h"

namespace ovelix {

namespace {

struct Row {
    const char* raw;
    const char* title;
    const char* symbol;
};

const Row& row(HalvonTab tab)
{
    static const Row rows[] = {
        {"home", "Home", "house.fill"},
        {"protection", "Protection", "dial.medium.fill"},
        {"settings", "Settings", "gearshape.fill"},
    };
    return rows[static_cast<int>(tab)];
}

} // namespace

QString rawValue(HalvonTab tab)
{
    return QString::fromLatin1(row(tab).raw);
}

std::optional<HalvonTab> halvonTabFromRaw(const QString& raw)
{
    for (HalvonTab tab : kAllHalvonTabs)
        if (raw == QLatin1String(row(tab).raw))
            return tab;
    return std::nullopt;
}

QString title(HalvonTab tab)
{
    return QString::fromLatin1(row(tab).title);
}

QString symbol(HalvonTab tab)
{
    return QString::fromLatin1(row(tab).symbol);
}

} // namespace ovelix
