#pragma once

#include "core/compiler/ResourceType.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ovelix {

// One URL-blocking or exception rule as written in a filter list.
struct NetworkRule {
    // The URL pattern without the "@@" prefix and the options; for a regular
    // expression, the text between its slashes.
    std::string pattern;
    bool isException = false;
    bool isRegex = false;
    bool matchCase = false;
    // None: any party; true: third-party requests only; false: first-party only.
    std::optional<bool> thirdParty;
    // Only subresource types; the document and pop-up options set flags instead.
    ResourceTypeSet types;
    // Subresource types, plus `document` for a negated frame option.
    ResourceTypeSet negatedTypes;
    // Lower-case sites in the order written.
    std::vector<std::string> ifDomains;
    std::vector<std::string> unlessDomains;
    bool important = false;
    bool document = false;
    bool subdocument = false;
    bool elemhide = false;
    bool generichide = false;
    // An exception that stops the site-specific element hiding on its sites.
    bool specifichide = false;
    bool popup = false;
    bool all = false;
    bool badfilter = false;

    NetworkRule() = default;
    explicit NetworkRule(std::string rulePattern) : pattern(std::move(rulePattern)) {}

    friend bool operator==(const NetworkRule&, const NetworkRule&) = default;

    // Covers every field that equality compares.
    std::size_t hashValue() const;
};

std::ostream& operator<<(std::ostream& out, const NetworkRule& rule);

} // namespace ovelix

template <>
struct std::hash<ovelix::NetworkRule> {
    std::size_t operator()(const ovelix::NetworkRule& rule) const noexcept { return rule.hashValue(); }
};
