#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovelix {

// An application bundle laid out as
//   <Name>.app/Contents/{Info.json, MacOS/, Helpers/, Resources/, Library/SystemExtensions/}
// Its information ("Contents/Info.json") is read once, when the object is
// made; a missing or unreadable file reads as no keys. Plain C++ (no Qt), so
// any program of the system can use it.
class Bundle {
public:
    // The bundle over a "Contents" folder (tests make one over any folder).
    explicit Bundle(std::filesystem::path contentsDirectory);

    // The running program's bundle: the "Contents" folder above the
    // executable in "Contents/MacOS/". For a program outside a bundle, the
    // folder above the executable's folder (lookups then answer none).
    static const Bundle& main();
    // The "Contents" folder for an executable path (exposed for tests).
    static std::filesystem::path contentsDirectoryForExecutable(const std::filesystem::path& executable);

    const std::filesystem::path& contentsDirectory() const { return m_contents; }
    // The bundle folder itself (the parent of "Contents").
    std::filesystem::path bundleDirectory() const { return m_contents.parent_path(); }

    // "CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion".
    std::optional<std::string> identifier() const { return string("CFBundleIdentifier"); }
    std::optional<std::string> shortVersion() const { return string("CFBundleShortVersionString"); }
    std::optional<std::string> buildVersion() const { return string("CFBundleVersion"); }

    // The text under a key; none when missing or not a text.
    std::optional<std::string> string(std::string_view key) const;
    // The value under a key, of any JSON type; none when missing.
    std::optional<nlohmann::json> value(std::string_view key) const;

    // "Contents/Resources/<name>.<extension>" ("engine", "cjs"); none when no
    // such file or folder exists. An empty extension means the name as is.
    std::optional<std::filesystem::path> resource(std::string_view name, std::string_view extension = {}) const;
    // "Contents/Helpers/<name>"; none when it does not exist.
    std::optional<std::filesystem::path> helper(std::string_view name) const;
    // "Contents/Library/SystemExtensions/<name>" (for example
    // "com.ovelix.halvon.Proxy.systemextension"), whether or not it exists.
    std::filesystem::path systemExtensionPath(std::string_view bundleName) const;

private:
    std::filesystem::path m_contents;
    nlohmann::json m_info; // always an object
};

} // namespace ovelix
