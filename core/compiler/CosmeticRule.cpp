/*
 * Prints a cosmetic rule in filter-list notation, included sites before excluded ones: a.test
 * without b.a.test and selector .ad gives CosmeticRule{a.test,~b.a.test##.ad}.
 */
#include "core/compiler/CosmeticRule.h"

namespace ovelix {

std::ostream& operator<<(std::ostream& out, const CosmeticRule& rule)
{
    const auto printDomains = [&](const std::vector<std::string>& domains, const char* tilde) {
        for (std::size_t i = 0; i < domains.size(); ++i)
            out << (i ? "," : "") << tilde << domains[i];
    };
    out << "CosmeticRule{";
    printDomains(rule.ifDomains, "");
    if (!rule.ifDomains.empty() && !rule.unlessDomains.empty())
        out << ',';
    printDomains(rule.unlessDomains, "~");
    return out << (rule.isException ? "#@#" : "##") << rule.selector << '}';
}

} // namespace ovelix
