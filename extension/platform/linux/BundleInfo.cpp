#include "extension/platform/linux/BundleInfo.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <system_error>

namespace ovelix {

std::optional<std::string> BundleInfo::identifierIn(const std::filesystem::path& folder)
{
    std::ifstream in(folder / "Info.json", std::ios::binary);
    if (!in)
        return std::nullopt;
    nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    auto it = document.find("CFBundleIdentifier");
    if (it == document.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> BundleInfo::mainBundleIdentifier()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return identifierIn(program.parent_path());
}

} // namespace ovelix
