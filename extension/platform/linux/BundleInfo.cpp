#include "extension/platform/linux/BundleInfo.h"

#include "extension/platform/linux/TunnelFolder.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace ovelix {

std::optional<std::string> BundleInfo::identifierIn(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const auto text = TunnelFolder::readAt(fd, "Info.json", kLimit);
    ::close(fd);
    if (!text)
        return std::nullopt;
    nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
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
