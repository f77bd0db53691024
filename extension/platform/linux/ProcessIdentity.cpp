#include "extension/platform/linux/ProcessIdentity.h"

#include "extension/platform/linux/BundleInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace ovelix {

namespace fs = std::filesystem;

namespace {

// A process's first argument is at most a path; a longer one is no path.
constexpr std::size_t kArgumentLimit = 4096;

bool ownedBy(const struct stat& info, uid_t user)
{
    return info.st_uid == user || info.st_uid == 0;
}

bool othersMayWrite(const struct stat& info)
{
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::optional<uid_t> processUser(pid_t pid)
{
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0)
        return std::nullopt;
    return info.st_uid;
}

std::string firstArgument(pid_t pid)
{
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text(kArgumentLimit, '\0');
    ssize_t n;
    do
        n = ::read(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto end = text.find('\0');
    if (end == std::string::npos)
        return {}; // cut off: too long to be a path
    text.resize(end);
    return text;
}

} // namespace

ProcessIdentity::ProcessIdentity(std::optional<Application> application)
    : m_application(std::move(application))
{
}

std::optional<fs::path> ProcessIdentity::bundleAbove(const fs::path& program)
{
    std::optional<fs::path> outermost;
    for (fs::path folder = program.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        if (folder.filename().string().ends_with(".app"))
            outermost = folder;
    }
    return outermost;
}

std::optional<ProcessIdentity::Application> ProcessIdentity::trust(const fs::path& bundle, uid_t user,
                                                                   std::string* reason)
{
    auto refuse = [reason](std::string text) -> std::optional<Application> {
        if (reason)
            *reason = std::move(text);
        return std::nullopt;
    };
    std::error_code error;
    const fs::path real = fs::canonical(bundle, error);
    if (error)
        return refuse(bundle.string() + ": " + error.message());
    // Every folder on the way: one that another user may change could have
    // the bundle swapped for one of theirs. A shared folder that keeps
    // others' entries apart (sticky, as /tmp) only may be on the way.
    fs::path folder = "/";
    for (auto it = real.begin(); it != real.end(); ++it) {
        if (it != real.begin())
            folder /= *it;
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !ownedBy(info, user))
            return refuse(folder.string() + " does not belong to the application's user");
        const bool last = std::next(it) == real.end();
        if (othersMayWrite(info) && (last || (info.st_mode & S_ISVTX) == 0))
            return refuse("others may write to " + folder.string());
    }
    auto identifier = BundleInfo::identifierIn(real / "Contents");
    if (!identifier || identifier->empty())
        return refuse(real.string() + " names no identifier");
    return Application{real, std::move(*identifier), user};
}

bool ProcessIdentity::holds(const fs::path& program) const
{
    if (!program.is_absolute())
        return false;
    const fs::path relative = program.lexically_normal().lexically_relative(m_application->bundle);
    if (relative.empty() || relative == "." || *relative.begin() == "..")
        return false;
    // Nothing inside may have been put there by another user: each folder
    // down to the program, and the program itself, are the user's (or
    // root's) and closed to others. The program may be a link (a helper).
    fs::path at = m_application->bundle;
    for (const auto& part : relative) {
        at /= part;
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0 || !ownedBy(info, m_application->user))
            return false;
        const bool last = at == program.lexically_normal();
        if (!last && !S_ISDIR(info.st_mode))
            return false;
        if (!S_ISLNK(info.st_mode) && othersMayWrite(info))
            return false;
    }
    return true;
}

std::string ProcessIdentity::signingIdentifier(pid_t pid) const
{
    if (pid <= 0)
        return {};
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::error_code error;
    const fs::path executable = fs::read_symlink(proc / "exe", error);
    if (error)
        return {};
    if (m_application && processUser(pid) == m_application->user) {
        if (holds(executable))
            return m_application->identifier;
        const fs::path named(firstArgument(pid));
        if (holds(named) && fs::equivalent(named, executable, error) && !error)
            return m_application->identifier;
    }
    return executable.string();
}

} // namespace ovelix
