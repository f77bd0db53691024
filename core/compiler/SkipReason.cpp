/*
 * Converts skip reasons to text and back through one table of names, which the reverse lookup
 * scans too, so both directions agree.
 */
#include "core/compiler/SkipReason.h"

namespace ovelix {

std::string_view rawValue(SkipReason reason)
{
    // Indexed by the enumerator's value, so the order must match the enum's.
    static constexpr std::array<std::string_view, 5> kRawValues {
        "comment", "unsupportedOption", "unsupportedCosmetic", "scriptlet", "invalid",
    };
    return kRawValues[static_cast<std::size_t>(reason)];
}

std::optional<SkipReason> skipReasonFromRaw(std::string_view raw)
{
    for (const SkipReason reason : allSkipReasons) {
        if (rawValue(reason) == raw)
            return reason;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, SkipReason reason)
{
    return out << rawValue(reason);
}

} // namespace ovelix
