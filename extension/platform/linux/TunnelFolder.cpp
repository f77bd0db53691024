#include "extension/platform/linux/TunnelFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace ovelix {

namespace {

void say(std::string* reason, std::string text)
{
    if (reason)
        *reason = std::move(text);
}

std::string systemReason()
{
    return std::strerror(errno);
}

std::string temporaryName(const std::string& name)
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + name + "." + std::to_string(random()) + ".tmp";
}

} // namespace

TunnelFolder::TunnelFolder(int descriptor, std::filesystem::path path)
    : m_descriptor(descriptor)
    , m_path(std::move(path))
{
}

TunnelFolder::~TunnelFolder()
{
    ::close(m_descriptor);
}

std::shared_ptr<const TunnelFolder> TunnelFolder::open(const std::filesystem::path& path, uid_t owner,
                                                       std::string* reason)
{
    // O_NOFOLLOW refuses a link in place of the folder itself; the owner is
    // read from what was opened, so a swap after the check changes nothing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        say(reason, errno == ELOOP || errno == ENOTDIR ? "it is not a folder" : systemReason());
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_uid != owner) {
        ::close(fd);
        say(reason, "it does not belong to the user who started the daemon");
        return nullptr;
    }
    return std::shared_ptr<const TunnelFolder>(new TunnelFolder(fd, path));
}

std::optional<std::string> TunnelFolder::readAt(int folder, const std::string& name, std::size_t limit,
                                                std::string* reason)
{
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a
    // writer; it is then refused as not regular, as is a device.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        say(reason, errno == ELOOP ? "the file is a link" : systemReason());
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        say(reason, "the file is not a regular file");
        return std::nullopt;
    }
    if (static_cast<std::uintmax_t>(info.st_size) > limit) {
        ::close(fd);
        say(reason, "the file is larger than " + std::to_string(limit) + " bytes");
        return std::nullopt;
    }
    // The size may grow while it is read: the limit holds for the bytes read.
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            say(reason, systemReason());
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > limit) {
            ::close(fd);
            say(reason, "the file is larger than " + std::to_string(limit) + " bytes");
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

std::optional<std::string> TunnelFolder::read(const std::string& name, std::size_t limit, std::string* reason) const
{
    return readAt(m_descriptor, name, limit, reason);
}

bool TunnelFolder::replace(const std::string& name, std::string_view bytes, mode_t mode) const
{
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = temporaryName(name);
        fd = ::openat(m_descriptor, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0;
    while (ok && !bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(m_descriptor, temporary.c_str(), m_descriptor, name.c_str()) == 0;
    if (!ok)
        ::unlinkat(m_descriptor, temporary.c_str(), 0);
    return ok;
}

bool TunnelFolder::remove(const std::string& name) const
{
    return ::unlinkat(m_descriptor, name.c_str(), 0) == 0;
}

} // namespace ovelix
