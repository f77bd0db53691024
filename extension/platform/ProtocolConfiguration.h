#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace ovelix {

// The saved transparent-proxy configuration as the system hands it to the
// provider. The application writes it as JSON:
// {"description", "enabled", "providerBundleIdentifier", "serverAddress",
//  "providerConfiguration": {...}}.
struct ProtocolConfiguration {
    // Whether this is a tunnel-provider configuration (one that names a
    // provider bundle). Only such a configuration carries a provider
    // configuration the provider may read.
    bool isTunnelProvider = false;
    std::string providerBundleIdentifier;
    std::string serverAddress;
    std::string description;
    bool enabled = false;
    // A dictionary from text keys to values, possibly absent.
    std::optional<nlohmann::json> providerConfiguration;

    // Reads the saved configuration document. Returns nothing, with a reason in
    // `error`, when the text is not a JSON object or a known key has the wrong
    // type; a missing key keeps its default.
    static std::optional<ProtocolConfiguration> fromJson(const std::string& text, std::string* error = nullptr);
};

} // namespace ovelix
