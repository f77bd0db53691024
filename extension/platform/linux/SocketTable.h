#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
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
    // A socket's row: its inode and the user that owns it.
    struct Row {
        unsigned long inode = 0;
        uid_t uid = 0;
    };
    static std::optional<Row> rowOf(const sockaddr_storage& local, const sockaddr_storage& remote);
    static std::optional<Row> rowIn(std::string_view table, const std::string& local, const std::string& remote);

    // What narrows the search for a socket's process: the socket's user,
    // and processes that held captured sockets lately (most recent first).
    struct Hints {
        std::optional<uid_t> uid;
        std::vector<pid_t> recent;
    };
    // A process as the search sees it: its id and the user of its /proc entry.
    struct Candidate {
        pid_t pid = 0;
        uid_t uid = 0;
    };
    // The order in which processes are searched: the recent ones, then those
    // of the socket's user, then the others; each group newest first, that
    // is downwards from `lastPid` (the id the kernel gave last), then
    // downwards from the top for the ids handed out before it wrapped.
    static std::vector<pid_t> searchOrder(std::vector<Candidate> candidates, const Hints& hints, pid_t lastPid);
    // The same order over `pids`, whose users are asked of `userOf` only
    // as the search reaches them (none: the process has ended). `visit`
    // returns true to stop there. Returns the pid it stopped at.
    static std::optional<pid_t> search(std::vector<pid_t> pids, const Hints& hints, pid_t lastPid,
                                       const std::function<std::optional<uid_t>(pid_t)>& userOf,
                                       const std::function<bool(pid_t)>& visit);

    // The process that has `inode` open, found among /proc/<pid>/fd in
    // searchOrder(): a program that just connected is found after reading
    // a few processes' files, not every process's, and without looking at
    // the others at all (their users are read only as the search reaches
    // them).
    static std::optional<pid_t> processHolding(unsigned long inode, const Hints& hints = {});
    // Whether process `pid` has `inode` open.
    static bool holds(pid_t pid, unsigned long inode);
    // The descriptor by which process `pid` has `inode` open, if it does.
    static std::optional<int> descriptorHolding(pid_t pid, unsigned long inode);
    // Whether process `pid`'s descriptor `fd` is still `inode`: one link
    // read, where descriptorHolding() reads every descriptor.
    static bool stillHolds(pid_t pid, int fd, unsigned long inode);
    // A process holding `inode` and its descriptor for it.
    struct Holder {
        pid_t pid = 0;
        int fd = -1;
    };
    // Every process of user `uid` that has `inode` open.
    static std::vector<Holder> processesHolding(unsigned long inode, uid_t uid);
    // When process `pid` started (in clock ticks since boot): with its id,
    // what tells it from a later process given the same id; and its parent.
    struct Process {
        unsigned long long started = 0;
        pid_t parent = 0;
    };
    static std::optional<Process> process(pid_t pid);

    // The listening socket on 127.0.0.1:`port` (its inode and user), asked
    // of the kernel (sock_diag), else read from this namespace's table.
    static std::optional<Row> loopbackListener(std::uint16_t port);
    // The inode of the listening socket at `local` in one table's text.
    static std::optional<unsigned long> listenerIn(std::string_view table, const std::string& local);
};

} // namespace ovelix
