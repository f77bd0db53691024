#include "platform/bundle/StandardFolders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace ovelix {

namespace {

std::filesystem::path home()
{
    const char* home = std::getenv("HOME");
    if (home && *home)
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::filesystem::path xdg(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    if (value && *value == '/')
        return value;
    return home() / fallback;
}

} // namespace

std::filesystem::path StandardFolders::applicationSupport()
{
    return xdg("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path StandardFolders::config()
{
    return xdg("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> StandardFolders::applicationGroupContainer(const std::string&)
{
    return std::nullopt;
}

} // namespace ovelix
