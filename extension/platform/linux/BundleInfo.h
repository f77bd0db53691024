#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ovelix {

// The bundle information ("Info.json") that lies beside a bundle's program.
class BundleInfo {
public:
    // "CFBundleIdentifier" of `folder`/Info.json; none when the file is
    // missing, unreadable, or has no such text.
    static std::optional<std::string> identifierIn(const std::filesystem::path& folder);
    // The same for the folder of the running program.
    static std::optional<std::string> mainBundleIdentifier();
};

} // namespace ovelix
