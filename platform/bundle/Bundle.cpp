#include "platform/bundle/Bundle.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace ovelix {

namespace {

bool isSafeName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> existing(const std::filesystem::path& path)
{
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return path;
    return std::nullopt;
}

} // namespace

Bundle::Bundle(std::filesystem::path contentsDirectory) : m_contents(std::move(contentsDirectory)), m_info(nlohmann::json::object())
{
    std::ifstream in(m_contents / "Info.json", std::ios::binary);
    if (!in)
        return;
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_object())
        m_info = std::move(parsed);
}

std::filesystem::path Bundle::contentsDirectoryForExecutable(const std::filesystem::path& executable)
{
    // <bundle>/Contents/MacOS/<program> → <bundle>/Contents
    return executable.parent_path().parent_path();
}

const Bundle& Bundle::main()
{
    static const Bundle bundle = [] {
        std::error_code ec;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        return Bundle(ec ? std::filesystem::path() : contentsDirectoryForExecutable(executable));
    }();
    return bundle;
}

std::optional<std::string> Bundle::string(std::string_view key) const
{
    const auto it = m_info.find(key);
    if (it == m_info.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<nlohmann::json> Bundle::value(std::string_view key) const
{
    const auto it = m_info.find(key);
    if (it == m_info.end())
        return std::nullopt;
    return *it;
}

std::optional<std::filesystem::path> Bundle::resource(std::string_view name, std::string_view extension) const
{
    std::string file(name);
    if (!extension.empty())
        file += "." + std::string(extension);
    if (!isSafeName(file) || m_contents.empty())
        return std::nullopt;
    return existing(m_contents / "Resources" / file);
}

std::optional<std::filesystem::path> Bundle::helper(std::string_view name) const
{
    if (!isSafeName(name) || m_contents.empty())
        return std::nullopt;
    return existing(m_contents / "Helpers" / std::string(name));
}

std::filesystem::path Bundle::systemExtensionPath(std::string_view bundleName) const
{
    return m_contents / "Library" / "SystemExtensions" / std::string(bundleName);
}

} // namespace ovelix
