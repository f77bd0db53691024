#include "extension/platform/ProtocolConfiguration.h"

namespace ovelix {

namespace {

bool readString(const nlohmann::json& object, const char* key, std::string& out, std::string* error)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_string()) {
        if (error)
            *error = std::string("\"") + key + "\" is not a text";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

} // namespace

std::optional<ProtocolConfiguration> ProtocolConfiguration::fromJson(const std::string& text, std::string* error)
{
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        if (error)
            *error = "the configuration is not a JSON object";
        return std::nullopt;
    }
    ProtocolConfiguration configuration;
    if (!readString(document, "providerBundleIdentifier", configuration.providerBundleIdentifier, error)
        || !readString(document, "serverAddress", configuration.serverAddress, error)
        || !readString(document, "description", configuration.description, error))
        return std::nullopt;
    if (auto it = document.find("enabled"); it != document.end() && !it->is_null()) {
        if (!it->is_boolean()) {
            if (error)
                *error = "\"enabled\" is not a Boolean";
            return std::nullopt;
        }
        configuration.enabled = it->get<bool>();
    }
    configuration.isTunnelProvider = !configuration.providerBundleIdentifier.empty();
    if (auto it = document.find("providerConfiguration"); it != document.end() && !it->is_null()) {
        if (!it->is_object()) {
            if (error)
                *error = "\"providerConfiguration\" is not an object";
            return std::nullopt;
        }
        configuration.providerConfiguration = *it;
    }
    return configuration;
}

} // namespace ovelix
