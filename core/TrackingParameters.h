#pragma once

#include <string>
#include <vector>

namespace ovelix {

// Query-parameter names treated as tracking parameters (case-sensitive), in
// the order they are sent.
class TrackingParameters {
public:
    static const std::vector<std::string>& all();
};

} // namespace ovelix
