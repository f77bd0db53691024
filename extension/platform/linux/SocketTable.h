#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>

namespace ovelix {

// Finds the process behind a TCP connection of this network namespace through
// the kernel's socket table (/proc/thread-self/net/tcp and tcp6) and the processes'
// open files.
class SocketTable {
public:
    // The process that holds the socket whose own address is `local` and
    // whose peer is `remote`; none when it has ended or cannot be seen.
    static std::optional<pid_t> owner(const sockaddr_storage& local, const sockaddr_storage& remote);
    // The two steps of owner(): the socket's inode from this thread's
    // namespace's table (quick), then the process among all (slower).
    static std::optional<unsigned long> inodeOf(const sockaddr_storage& local, const sockaddr_storage& remote);

    // The socket's inode in one table's text; none when no row matches.
    static std::optional<unsigned long> inodeIn(std::string_view table, const std::string& local,
                                                const std::string& remote);
    // An address as the tables write it ("0100007F:0050" for 127.0.0.1:80).
    // An IPv4 address in IPv6 form when `mapped` (as a dual-stack socket's row).
    static std::string tableAddress(const sockaddr_storage& address, bool mapped = false);
    // The process that has `inode` open, found among /proc/<pid>/fd.
    static std::optional<pid_t> processHolding(unsigned long inode);
    // Whether process `pid` has `inode` open.
    static bool holds(pid_t pid, unsigned long inode);

    // Whether process `pid` holds the listening socket on 127.0.0.1:`port`.
    static bool listensOnLoopback(pid_t pid, std::uint16_t port);
    // The inode of the listening socket at `local` in one table's text.
    static std::optional<unsigned long> listenerIn(std::string_view table, const std::string& local);
};

} // namespace ovelix
