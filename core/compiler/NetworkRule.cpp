/*
 * Hashes a network rule for unordered containers and prints it as one line of text. The hash folds
 * the pattern, the packed flags, both type sets and both domain lists into one seed, in a fixed
 * order. Equal rules must hash alike, so a field hashed here must also take part in equality.
 */
#include "core/compiler/NetworkRule.h"

#include <string_view>

namespace ovelix {

namespace {

// The shifted seed makes the result depend on call order, so the same values folded in another
// order generally give another hash.
void combine(std::size_t& seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hashDomains(const std::vector<std::string>& domains)
{
    // The length goes in first; an empty list hashes to 0. Order counts, as it does when equality
    // compares the vectors.
    std::size_t seed = domains.size();
    for (const std::string& domain : domains)
        combine(seed, std::hash<std::string_view> {}(domain));
    return seed;
}

void printDomains(std::ostream& out, const char* name, const std::vector<std::string>& domains)
{
    if (domains.empty())
        return;
    out << ' ' << name << '=';
    // The separator goes before every entry but the first: a.com and b.com print as
    // "a.com"|"b.com".
    for (std::size_t i = 0; i < domains.size(); ++i)
        out << (i ? "|" : "") << '"' << domains[i] << '"';
}

} // namespace

std::size_t NetworkRule::hashValue() const
{
    std::size_t seed = std::hash<std::string_view> {}(pattern);
    // Each flag has its own bit. thirdParty takes two, which keeps its three states apart: none
    // adds 0, false adds 8, true adds 8 + 16 = 24.
    const unsigned flags = (isException ? 1u : 0u) | (isRegex ? 1u << 1 : 0u) | (matchCase ? 1u << 2 : 0u)
        | (thirdParty.has_value() ? 1u << 3 : 0u) | (thirdParty.value_or(false) ? 1u << 4 : 0u)
        | (important ? 1u << 5 : 0u) | (document ? 1u << 6 : 0u) | (subdocument ? 1u << 7 : 0u)
        | (elemhide ? 1u << 8 : 0u) | (generichide ? 1u << 9 : 0u) | (popup ? 1u << 10 : 0u)
        | (all ? 1u << 11 : 0u) | (badfilter ? 1u << 12 : 0u) | (specifichide ? 1u << 13 : 0u);
    combine(seed, flags);
    combine(seed, (static_cast<std::size_t>(types.bits()) << 16) | negatedTypes.bits());
    combine(seed, hashDomains(ifDomains));
    combine(seed, hashDomains(unlessDomains));
    return seed;
}

std::ostream& operator<<(std::ostream& out, const NetworkRule& rule)
{
    out << "NetworkRule{" << (rule.isException ? "@@" : "") << (rule.isRegex ? "regex " : "") << '"'
        << rule.pattern << '"';
    if (rule.matchCase)
        out << " match-case";
    // Tests for presence, not value, so a stored false still prints as first-party.
    if (rule.thirdParty)
        out << (*rule.thirdParty ? " third-party" : " first-party");
    if (!rule.types.empty())
        out << " types=" << rule.types;
    if (!rule.negatedTypes.empty())
        out << " negatedTypes=" << rule.negatedTypes;
    printDomains(out, "ifDomains", rule.ifDomains);
    printDomains(out, "unlessDomains", rule.unlessDomains);
    const std::pair<bool, const char*> flags[] = {
        { rule.important, "important" }, { rule.document, "document" },
        { rule.subdocument, "subdocument" }, { rule.elemhide, "elemhide" },
        { rule.generichide, "generichide" }, { rule.specifichide, "specifichide" },
        { rule.popup, "popup" },
        { rule.all, "all" },             { rule.badfilter, "badfilter" },
    };
    for (const auto& [set, name] : flags) {
        if (set)
            out << ' ' << name;
    }
    return out << '}';
}

} // namespace ovelix
