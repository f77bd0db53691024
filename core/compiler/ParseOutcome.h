/*
 * Carries the result of one line as either a parsed rule or a skip reason, never both. The
 * constructors convert implicitly, so a function returning an outcome can return a rule or a
 * reason directly.
 */
#pragma once

#include "core/compiler/ParsedRule.h"
#include "core/compiler/SkipReason.h"

#include <optional>
#include <ostream>
#include <utility>
#include <variant>

namespace ovelix {

// What one filter-list line gave: a rule, or the reason it was skipped.
class ParseOutcome {
public:
    ParseOutcome(ParsedRule rule) : m_value(std::move(rule)) {}
    // Wraps the rule in a ParsedRule first; without this overload, returning a NetworkRule would
    // need two user-defined conversions, which C++ does not chain implicitly.
    ParseOutcome(NetworkRule rule) : m_value(ParsedRule(std::move(rule))) {}
    ParseOutcome(CosmeticRule rule) : m_value(ParsedRule(std::move(rule))) {}
    ParseOutcome(SkipReason reason) : m_value(reason) {}

    static ParseOutcome skipped(SkipReason reason) { return ParseOutcome(reason); }

    bool isRule() const { return std::holds_alternative<ParsedRule>(m_value); }
    bool isSkipped() const { return !isRule(); }
    // Null for a skipped line.
    const ParsedRule* rule() const { return std::get_if<ParsedRule>(&m_value); }
    // Points into this outcome, so changes through it alter the stored rule.
    ParsedRule* rule() { return std::get_if<ParsedRule>(&m_value); }
    // None for a rule.
    std::optional<SkipReason> skipReason() const
    {
        if (const auto* reason = std::get_if<SkipReason>(&m_value))
            return *reason;
        return std::nullopt;
    }

    friend bool operator==(const ParseOutcome&, const ParseOutcome&) = default;

private:
    std::variant<ParsedRule, SkipReason> m_value;
};

std::ostream& operator<<(std::ostream& out, const ParseOutcome& outcome);

} // namespace ovelix
