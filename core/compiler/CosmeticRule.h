#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ovelix {

// One element-hiding rule: a CSS selector and the sites it is limited to.
struct CosmeticRule {
    std::string selector;
    // The separator held "@": the rule stops hiding instead of hiding.
    bool isException = false;
    // Trimmed, lower-case, non-empty sites in the order written.
    std::vector<std::string> ifDomains;
    std::vector<std::string> unlessDomains;

    friend bool operator==(const CosmeticRule&, const CosmeticRule&) = default;
};

std::ostream& operator<<(std::ostream& out, const CosmeticRule& rule);

} // namespace ovelix
