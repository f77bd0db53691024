#include "extension/platform/linux/ProcessIdentity.h"

#include "extension/platform/linux/BundleInfo.h"

#include <fstream>
#include <system_error>

namespace ovelix {

namespace fs = std::filesystem;

std::string ProcessIdentity::bundleIdentifierAbove(const fs::path& program)
{
    for (fs::path folder = program.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        const std::string name = folder.filename().string();
        std::optional<std::string> identifier;
        if (name.ends_with(".app"))
            identifier = BundleInfo::identifierIn(folder / "Contents");
        else if (name.ends_with(".systemextension"))
            identifier = BundleInfo::identifierIn(folder);
        if (identifier)
            return *identifier;
    }
    return {};
}

std::string ProcessIdentity::signingIdentifier(pid_t pid)
{
    if (pid <= 0)
        return {};
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::error_code error;
    const fs::path executable = fs::read_symlink(proc / "exe", error);
    if (error)
        return {};
    if (auto identifier = bundleIdentifierAbove(executable); !identifier.empty())
        return identifier;

    std::ifstream in(proc / "cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    if (!first.empty() && first.front() == '/') {
        const fs::path named(first);
        if (fs::equivalent(named, executable, error) && !error) {
            if (auto identifier = bundleIdentifierAbove(named); !identifier.empty())
                return identifier;
        }
    }
    return executable.string();
}

} // namespace ovelix
