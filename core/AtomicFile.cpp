/*
 * Replaces files so that a reader sees either the old content or the complete new one. write
 * clears old leftovers, fills a uniquely named temporary in the target's own folder, flushes it
 * and renames it over the target. On failure the temporary is unlinked and errno holds the reason,
 * which replace turns into text. write, randomSuffix and isTemporaryName share one shape of
 * temporary name and have to change together.
 */
#include "core/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace ovelix {

namespace {

constexpr std::size_t kRandomLength = 10;

std::string randomSuffix()
{
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (std::size_t i = 0; i < kRandomLength; ++i)
        out += digits[engine() % 36];
    return out;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

std::optional<std::string> AtomicFile::read(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt; // EISDIR lands here too
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

bool AtomicFile::isTemporaryName(std::string_view name, std::string_view prefix)
{
    constexpr std::string_view tail = ".tmp";
    // prefix, at least one character of the file's name, ".", the random part, ".tmp"
    if (name.size() < prefix.size() + 1 + 1 + kRandomLength + tail.size() || !name.starts_with(prefix)
        || !name.ends_with(tail))
        return false;
    // With the prefix ".", the name ".a.0123456789.tmp" has 17 characters, the shortest accepted.
    // The random part starts at 17 - 4 - 10 = 3, and the dot tested at the end is at index 2.
    const std::string_view random = name.substr(name.size() - tail.size() - kRandomLength, kRandomLength);
    for (const char c : random)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    return name[name.size() - tail.size() - kRandomLength - 1] == '.';
}

int AtomicFile::removeStaleTemporaries(const std::filesystem::path& folder, std::string_view prefix,
                                       std::filesystem::file_time_type before)
{
    std::error_code error;
    // A folder that cannot be opened sets `error`, so the loop is skipped and the result is 0
    // instead of an exception.
    std::filesystem::directory_iterator it(folder, error);
    int removed = 0;
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!isTemporaryName(name, prefix))
            continue;
        // Only regular files, never through a link, and only old ones.
        std::error_code statError;
        // is_regular_file follows links and would accept a link to a regular file, so links need
        // the second test.
        if (!it->is_regular_file(statError) || it->is_symlink(statError))
            continue;
        const auto changed = it->last_write_time(statError);
        if (statError || changed >= before)
            continue;
        if (::unlink(it->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

bool AtomicFile::write(const std::filesystem::path& file, std::string_view bytes, std::optional<mode_t> mode,
                       std::string_view prefix)
{
    if (file.filename().empty()) {
        errno = EINVAL;
        return false;
    }
    // The temporary has to be in the target's folder, because rename does not work across
    // filesystems. A bare file name has no parent and uses ".".
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    // Temporaries of writers that were killed halfway would otherwise pile up.
    removeStaleTemporaries(folder, prefix, std::filesystem::file_time_type::clock::now() - kStaleAfter);
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = folder / (std::string(prefix) + file.filename().string() + "." + randomSuffix() + ".tmp");
        // O_EXCL fails with EEXIST if the name is taken, so another writer's temporary is not
        // opened; a new suffix is then tried, eight names in all. Other errors end the call at
        // once.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = true;
    // The umask also narrows the mode passed to open, so fchmod sets the exact bits.
    if (mode && ::fchmod(fd, *mode) != 0)
        ok = false;
    // The data is flushed before the rename; otherwise a power cut could leave the new name on a
    // file whose content never reached the disk.
    ok = ok && writeAll(fd, bytes) && ::fsync(fd) == 0;
    // Saved now, because the later close and unlink can overwrite errno.
    int failure = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && ::rename(temporary.c_str(), file.c_str()) == 0) {
        // Make the rename itself survive a power cut; a failure here leaves a
        // complete file either way, so it is not reported.
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }
    if (ok)
        failure = errno; // the rename's
    ::unlink(temporary.c_str());
    errno = failure;
    return false;
}

std::optional<std::string> AtomicFile::replace(const std::filesystem::path& file, std::string_view bytes,
                                               std::optional<mode_t> mode)
{
    if (write(file, bytes, mode))
        return std::nullopt;
    return std::string(std::strerror(errno));
}

bool AtomicFile::makePrivateFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        // Components that exist already report EEXIST and are passed over. Whether the last one
        // really is a directory is settled by the lstat below, since EEXIST would also come from a
        // file.
        if (::mkdir(made.c_str(), kPrivateFolder) != 0 && errno != EEXIST)
            return false;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    // A folder owned by another user is accepted with its mode unchanged. The mask 07777 includes
    // the setuid, setgid and sticky bits in the comparison.
    if (info.st_uid == ::getuid() && (info.st_mode & 07777) != kPrivateFolder)
        ::chmod(folder.c_str(), kPrivateFolder);
    return true;
}

void AtomicFile::makePrivate(const std::filesystem::path& file)
{
    struct stat info {};
    if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid()
        && (info.st_mode & 07777) != kPrivateFile)
        ::chmod(file.c_str(), kPrivateFile);
}

bool AtomicFile::remove(const std::filesystem::path& file)
{
    // A file that is not there counts as removed, so calling this twice succeeds both times.
    return ::unlink(file.c_str()) == 0 || errno == ENOENT;
}

} // namespace ovelix
