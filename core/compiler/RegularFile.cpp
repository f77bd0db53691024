/*
 * Opens the file, checks its type, then appends blocks until end of file, an error or the limit;
 * bytes gathered before a failure are dropped.
 */
#include "core/compiler/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovelix {

RegularFile RegularFile::read(const std::filesystem::path& file, std::size_t maxBytes)
{
    const auto failed = [](std::string error) { return RegularFile { Outcome::failed, {}, std::move(error) }; };
    // O_NONBLOCK keeps the open itself from waiting on a FIFO; the type is
    // checked on the open descriptor, so nothing can be swapped in between.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failed(std::strerror(errno));
    // Closes the descriptor on each return below. The error text is built before this destructor
    // runs, so close cannot change errno first.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return failed(std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return failed("The file is not a regular file");

    RegularFile result { Outcome::read, {}, {} };
    // Only a hint, since the file may grow while it is read; the loop enforces the limit.
    if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) < maxBytes)
        result.bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return failed(std::strerror(errno));
        }
        if (count == 0)
            return result;
        // The bytes held stay below a nonzero maxBytes, so the subtraction cannot wrap. With a
        // limit of 10 and 6 held, 3 more are kept but 4 give tooLarge.
        if (static_cast<std::size_t>(count) >= maxBytes - result.bytes.size())
            return RegularFile { Outcome::tooLarge, {}, {} };
        result.bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

} // namespace ovelix
