#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ovelix {

// The user's standard folders on Linux.
class StandardFolders {
public:
    // "Application Support": $XDG_DATA_HOME, or ~/.local/share when it is
    // unset, empty or not absolute (as the XDG rules say).
    static std::filesystem::path applicationSupport();
    // $XDG_CONFIG_HOME, or ~/.config.
    static std::filesystem::path config();
    // Shared containers of application groups do not exist on Linux: always none.
    static std::optional<std::filesystem::path> applicationGroupContainer(const std::string& groupIdentifier);
};

} // namespace ovelix
