/*
 * Answers the text questions about a section from one fixed table, indexed by the enum's value,
 * and finds a section from its raw text by scanning the same table.
 */
#include "app/shell/HalvonSection.h"

namespace ovelix {

namespace {

struct Row {
    const char* raw;
    const char* title;
    const char* symbol;
};

const Row& row(HalvonSection section)
{
    // The enum value is the index, so the rows must stay in the enum's order: dns has the value 8
    // and takes the ninth row. A new section needs a row at its own position.
    static const Row rows[] = {
        {"settings", "General", "gearshape"},
        {"extras", "Extra Blocking", "plus.circle"},
        {"log", "Filtering Log", "list.bullet.rectangle"},
        {"apps", "Apps and Trackers", "square.grid.2x2"},
        {"userRules", "User Rules", "pencil.and.list.clipboard"},
        {"allowlist", "Allowlist", "checkmark.seal"},
        {"privacy", "Tracking Protection", "eye.slash"},
        {"https", "HTTPS Filtering", "lock.shield"},
        {"dns", "DNS Protection", "network"},
        {"extensions", "Extensions", "puzzlepiece.extension"},
    };
    return rows[static_cast<int>(section)];
}

} // namespace

QString rawValue(HalvonSection section)
{
    return QString::fromLatin1(row(section).raw);
}

std::optional<HalvonSection> halvonSectionFromRaw(const QString& raw)
{
    // The match is case-sensitive: "dns" gives a section, while "DNS" runs through the loop and
    // gives none. A section left out of kAllHalvonSections would not be found here.
    for (HalvonSection section : kAllHalvonSections)
        if (raw == QLatin1String(row(section).raw))
            return section;
    return std::nullopt;
}

QString title(HalvonSection section)
{
    return QString::fromLatin1(row(section).title);
}

QString sidebarSymbol(HalvonSection section)
{
    return QString::fromLatin1(row(section).symbol);
}

} // namespace ovelix
