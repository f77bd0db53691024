#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ovelix {

// The bundle information ("Info.json") that lies beside a bundle's program.
// Read as the daemon reads every file of a folder it does not own: never
// through a link, regular files only, at most kLimit bytes.
class BundleInfo {
public:
    static constexpr std::size_t kLimit = 64 * 1024;

    // "CFBundleIdentifier" of `folder`/Info.json; none when the file is
    // missing, unreadable, or has no such text.
    static std::optional<std::string> identifierIn(const std::filesystem::path& folder);
    // The same for the folder of the running program.
    static std::optional<std::string> mainBundleIdentifier();
};

} // namespace ovelix
