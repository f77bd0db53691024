#include "extension/platform/linux/SocketTable.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sys/stat.h>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sstream>
#include <unistd.h>

namespace ovelix {

namespace {

std::string readWhole(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string hexWords(const unsigned char* bytes, std::size_t count)
{
    // Each 32-bit word as the kernel prints it: in the machine's own order.
    std::string out;
    char word[9];
    for (std::size_t i = 0; i < count; i += 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes + i, 4);
        std::snprintf(word, sizeof word, "%08X", value);
        out += word;
    }
    return out;
}

bool isNumber(const char* text)
{
    if (!*text)
        return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

} // namespace

std::string SocketTable::tableAddress(const sockaddr_storage& address, bool mapped)
{
    char port[6];
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::snprintf(port, sizeof port, "%04X", ntohs(v4.sin_port));
        if (!mapped)
            return hexWords(reinterpret_cast<const unsigned char*>(&v4.sin_addr), 4) + ":" + port;
        unsigned char bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::memcpy(bytes + 12, &v4.sin_addr, 4);
        return hexWords(bytes, 16) + ":" + port;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::snprintf(port, sizeof port, "%04X", ntohs(v6.sin6_port));
        return hexWords(reinterpret_cast<const unsigned char*>(&v6.sin6_addr), 16) + ":" + port;
    }
    return {};
}

namespace {

// The first row of a /proc/net/tcp{,6} table that `wanted` accepts, given
// the row's local address, remote address and state.
template <typename Wanted>
std::optional<SocketTable::Row> firstRow(std::string_view table, Wanted wanted)
{
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, own, peer, state, queues, timer, retransmits, timeout;
        unsigned long uid = 0;
        unsigned long inode = 0;
        if (!(fields >> slot >> own >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (inode != 0 && wanted(own, peer, state))
            return SocketTable::Row{inode, static_cast<uid_t>(uid)};
    }
    return std::nullopt;
}

std::optional<unsigned long> inodeOnly(const std::optional<SocketTable::Row>& row)
{
    return row ? std::optional(row->inode) : std::nullopt;
}

} // namespace

std::optional<SocketTable::Row> SocketTable::rowIn(std::string_view table, const std::string& local,
                                                   const std::string& remote)
{
    return firstRow(table, [&](const std::string& own, const std::string& peer, const std::string&) {
        return own == local && peer == remote;
    });
}

std::optional<unsigned long> SocketTable::inodeIn(std::string_view table, const std::string& local,
                                                  const std::string& remote)
{
    return inodeOnly(rowIn(table, local, remote));
}

std::optional<unsigned long> SocketTable::listenerIn(std::string_view table, const std::string& local)
{
    constexpr const char* kListening = "0A";
    return inodeOnly(firstRow(table, [&](const std::string& own, const std::string&, const std::string& state) {
        return own == local && state == kListening;
    }));
}

bool SocketTable::holds(pid_t pid, unsigned long inode)
{
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* files = ::opendir(folder.c_str());
    if (!files)
        return false;
    bool found = false;
    while (const dirent* file = ::readdir(files)) {
        if (file->d_name[0] == '.')
            continue;
        char target[64];
        const std::string link = folder + "/" + file->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(files);
    return found;
}

bool SocketTable::listensOnLoopback(pid_t pid, std::uint16_t port)
{
    sockaddr_storage local{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(local);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto inode = listenerIn(readWhole("/proc/thread-self/net/tcp"), tableAddress(local));
    return inode && holds(pid, *inode);
}

std::vector<pid_t> SocketTable::searchOrder(std::vector<Candidate> candidates, const Hints& hints, pid_t lastPid)
{
    // Ids at or below the last one given are the newest, highest first;
    // those above it are from before the ids wrapped, so older.
    const auto newer = [lastPid](const Candidate& a, const Candidate& b) {
        const bool aAfterWrap = a.pid <= lastPid;
        const bool bAfterWrap = b.pid <= lastPid;
        if (aAfterWrap != bAfterWrap)
            return aAfterWrap;
        return a.pid > b.pid;
    };
    std::sort(candidates.begin(), candidates.end(), newer);
    std::vector<pid_t> order;
    order.reserve(candidates.size());
    const auto listed = [&candidates](pid_t pid) {
        return std::any_of(candidates.begin(), candidates.end(), [pid](const Candidate& c) { return c.pid == pid; });
    };
    for (const pid_t pid : hints.recent)
        if (listed(pid) && std::find(order.begin(), order.end(), pid) == order.end())
            order.push_back(pid);
    const std::size_t recent = order.size();
    const auto taken = [&order, recent](pid_t pid) {
        return std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(recent), pid)
            != order.begin() + static_cast<std::ptrdiff_t>(recent);
    };
    if (hints.uid)
        for (const Candidate& c : candidates)
            if (c.uid == *hints.uid && !taken(c.pid))
                order.push_back(c.pid);
    for (const Candidate& c : candidates)
        if ((!hints.uid || c.uid != *hints.uid) && !taken(c.pid))
            order.push_back(c.pid);
    return order;
}

std::optional<pid_t> SocketTable::processHolding(unsigned long inode, const Hints& hints)
{
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return std::nullopt;
    std::vector<Candidate> candidates;
    const int proc = ::dirfd(processes);
    while (const dirent* process = ::readdir(processes)) {
        if (!isNumber(process->d_name))
            continue;
        struct stat entry {};
        // A process's entry belongs to its user (to root while it cannot be
        // traced); one that has just ended is left out.
        if (::fstatat(proc, process->d_name, &entry, 0) != 0)
            continue;
        candidates.push_back({static_cast<pid_t>(std::stol(process->d_name)), entry.st_uid});
    }
    ::closedir(processes);

    pid_t lastPid = 0;
    if (std::ifstream last("/proc/sys/kernel/ns_last_pid"); !(last >> lastPid))
        lastPid = std::numeric_limits<pid_t>::max(); // unknown: plain newest first
    for (const pid_t pid : searchOrder(std::move(candidates), hints, lastPid))
        if (holds(pid, inode))
            return pid;
    return std::nullopt;
}

std::optional<pid_t> SocketTable::owner(const sockaddr_storage& local, const sockaddr_storage& remote)
{
    const auto row = rowOf(local, remote);
    if (!row)
        return std::nullopt;
    return processHolding(row->inode, {row->uid, {}});
}

std::optional<unsigned long> SocketTable::inodeOf(const sockaddr_storage& local, const sockaddr_storage& remote)
{
    return inodeOnly(rowOf(local, remote));
}

namespace {

// Asks the kernel for the one socket with these addresses (sock_diag):
// a lookup in its connection table, where the /proc tables list every
// connection of the machine's table in text. Nothing when the socket is not
// there, or when the kernel cannot be asked.
std::optional<SocketTable::Row> askKernel(const sockaddr_storage& local, const sockaddr_storage& remote)
{
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family == AF_INET && remote.ss_family == AF_INET) {
        const auto& own = reinterpret_cast<const sockaddr_in&>(local);
        const auto& peer = reinterpret_cast<const sockaddr_in&>(remote);
        request.body.id.idiag_sport = own.sin_port;
        request.body.id.idiag_dport = peer.sin_port;
        std::memcpy(request.body.id.idiag_src, &own.sin_addr, 4);
        std::memcpy(request.body.id.idiag_dst, &peer.sin_addr, 4);
    } else if (local.ss_family == AF_INET6 && remote.ss_family == AF_INET6) {
        const auto& own = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& peer = reinterpret_cast<const sockaddr_in6&>(remote);
        request.body.id.idiag_sport = own.sin6_port;
        request.body.id.idiag_dport = peer.sin6_port;
        std::memcpy(request.body.id.idiag_src, &own.sin6_addr, 16);
        std::memcpy(request.body.id.idiag_dst, &peer.sin6_addr, 16);
    } else {
        return std::nullopt;
    }

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    timeval limit{1, 0}; // the kernel answers at once; this only bounds the wait
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<SocketTable::Row> row;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        == static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t length = ::recv(fd, answer, sizeof answer, 0);
        if (length > 0) {
            const auto* message = reinterpret_cast<const nlmsghdr*>(answer);
            int remaining = static_cast<int>(length);
            for (; NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
                if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY
                    || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                const auto* diag = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(message));
                // Where no connection matches, the kernel answers with the
                // listener on the local address: that is not the socket.
                // A dual-stack socket talking IPv4 answers with its addresses
                // in IPv6 form.
                const auto sameAddress = [&diag, &request](const __be32* got, const __be32* asked) {
                    if (diag->idiag_family == AF_INET6 && request.body.sdiag_family == AF_INET)
                        return got[0] == 0 && got[1] == 0 && got[2] == htonl(0xffff) && got[3] == asked[0];
                    return std::memcmp(got, asked, sizeof diag->id.idiag_src) == 0;
                };
                const bool same = diag->id.idiag_sport == request.body.id.idiag_sport
                    && diag->id.idiag_dport == request.body.id.idiag_dport
                    && sameAddress(diag->id.idiag_src, request.body.id.idiag_src)
                    && sameAddress(diag->id.idiag_dst, request.body.id.idiag_dst);
                if (same && diag->idiag_inode != 0)
                    row = SocketTable::Row{diag->idiag_inode, static_cast<uid_t>(diag->idiag_uid)};
                break;
            }
        }
    }
    ::close(fd);
    return row;
}

} // namespace

std::optional<SocketTable::Row> SocketTable::rowOf(const sockaddr_storage& local, const sockaddr_storage& remote)
{
    if (auto row = askKernel(local, remote))
        return row;
    std::optional<Row> row;
    if (local.ss_family == AF_INET) {
        row = rowIn(readWhole("/proc/thread-self/net/tcp"), tableAddress(local), tableAddress(remote));
        // A dual-stack socket talking IPv4 sits in the IPv6 table.
        if (!row)
            row = rowIn(readWhole("/proc/thread-self/net/tcp6"), tableAddress(local, true), tableAddress(remote, true));
    } else if (local.ss_family == AF_INET6) {
        row = rowIn(readWhole("/proc/thread-self/net/tcp6"), tableAddress(local), tableAddress(remote));
    }
    return row;
}

} // namespace ovelix
