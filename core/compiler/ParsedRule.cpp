/*
 * Prints whichever rule is held; a null network() means cosmetic() is set.
 */
#include "core/compiler/ParsedRule.h"

namespace ovelix {

std::ostream& operator<<(std::ostream& out, const ParsedRule& rule)
{
    if (const NetworkRule* network = rule.network())
        return out << *network;
    return out << *rule.cosmetic();
}

} // namespace ovelix
