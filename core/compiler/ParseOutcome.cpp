/*
 * Prints an outcome as rule(...) or skipped(...); a null rule() guarantees a skip reason to
 * dereference.
 */
#include "core/compiler/ParseOutcome.h"

namespace ovelix {

std::ostream& operator<<(std::ostream& out, const ParseOutcome& outcome)
{
    if (const ParsedRule* rule = outcome.rule())
        return out << "rule(" << *rule << ')';
    return out << "skipped(" << *outcome.skipReason() << ')';
}

} // namespace ovelix
