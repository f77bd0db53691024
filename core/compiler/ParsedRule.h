#pragma once

#include "core/compiler/CosmeticRule.h"
#include "core/compiler/NetworkRule.h"

#include <ostream>
#include <utility>
#include <variant>

namespace ovelix {

// A rule the parser accepted: a network rule or an element-hiding rule.
class ParsedRule {
public:
    ParsedRule(NetworkRule rule) : m_rule(std::move(rule)) {}
    ParsedRule(CosmeticRule rule) : m_rule(std::move(rule)) {}

    bool isNetwork() const { return std::holds_alternative<NetworkRule>(m_rule); }
    bool isCosmetic() const { return std::holds_alternative<CosmeticRule>(m_rule); }
    // Null when the rule is of the other case.
    const NetworkRule* network() const { return std::get_if<NetworkRule>(&m_rule); }
    NetworkRule* network() { return std::get_if<NetworkRule>(&m_rule); }
    const CosmeticRule* cosmetic() const { return std::get_if<CosmeticRule>(&m_rule); }
    CosmeticRule* cosmetic() { return std::get_if<CosmeticRule>(&m_rule); }

    friend bool operator==(const ParsedRule&, const ParsedRule&) = default;

private:
    std::variant<NetworkRule, CosmeticRule> m_rule;
};

std::ostream& operator<<(std::ostream& out, const ParsedRule& rule);

} // namespace ovelix
