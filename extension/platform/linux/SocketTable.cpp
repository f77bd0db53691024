/*
 * Finds which process holds a TCP connection, given the connection's two addresses. The addresses
 * are first turned into a socket inode and user id (rowOf), by asking the kernel over netlink and
 * otherwise by reading the tcp tables in /proc as text. The inode is then looked for among the
 * links in /proc/<pid>/fd, where a socket reads "socket:[inode]". Nothing is kept between calls:
 * what a caller learnt earlier comes in through Hints. Each answer is a snapshot, since a process
 * may end or close the socket right after it was read; stillHolds asks again cheaply.
 */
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

// A file that cannot be opened gives an empty string, which firstRow takes for a table without
// rows and process() for a process that is gone. The stream is read to its end because files in
// /proc report a size of zero.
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
        // Copied rather than cast: a byte pointer need not be aligned for a 32-bit read.
        std::memcpy(&value, bytes + i, 4);
        std::snprintf(word, sizeof word, "%08X", value);
        out += word;
    }
    return out;
}

// Accepts digits only, so that "." and ".." and the named entries of /proc are passed over, and
// neither a sign nor a space gets through to the conversions that follow.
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
        // The port, unlike the address words, is printed as a plain number, so it is brought to
        // host order first: 443 gives "01BB".
        std::snprintf(port, sizeof port, "%04X", ntohs(v4.sin_port));
        if (!mapped)
            return hexWords(reinterpret_cast<const unsigned char*>(&v4.sin_addr), 4) + ":" + port;
        // The IPv4-mapped form ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the address from
        // byte 12. On a little-endian machine the third word therefore prints as "FFFF0000".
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
        // The two queue sizes are joined by a colon and so read as one field, as are the timer and
        // its expiry; that makes the inode the tenth. A row with fewer fields is skipped, not
        // taken as the table's end.
        if (!(fields >> slot >> own >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        // Inode 0 marks a connection without an open file, such as one in TIME_WAIT; no descriptor
        // could ever lead to it.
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

// Both ends must match, as one local address can serve many connections. The comparison is by
// text, so `local` and `remote` must come from tableAddress in the form this table uses: mapped
// for IPv4 in tcp6.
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

namespace {

// Only a listener on exactly `local` counts; one on the wildcard address has another text and is
// not found.
std::optional<SocketTable::Row> listenerRowIn(std::string_view table, const std::string& local)
{
    // The table prints states in hexadecimal: TCP_LISTEN is 10, so "0A".
    constexpr const char* kListening = "0A";
    return firstRow(table, [&](const std::string& own, const std::string&, const std::string& state) {
        return own == local && state == kListening;
    });
}

} // namespace

std::optional<unsigned long> SocketTable::listenerIn(std::string_view table, const std::string& local)
{
    return inodeOnly(listenerRowIn(table, local));
}

// Returns the first matching descriptor in folder order; a process may hold the same socket under
// several. None also when the folder cannot be opened, because the process has ended or may not be
// looked into.
std::optional<int> SocketTable::descriptorHolding(pid_t pid, unsigned long inode)
{
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* files = ::opendir(folder.c_str());
    if (!files)
        return std::nullopt;
    std::optional<int> found;
    while (const dirent* file = ::readdir(files)) {
        if (!isNumber(file->d_name))
            continue;
        // Long enough for "socket:[" with a 20-digit inode and "]", 29 characters. readlink cuts a
        // longer target to 64 and adds no terminator, so the text is compared by its length, and a
        // cut path cannot match.
        char target[64];
        const std::string link = folder + "/" + file->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == wanted) {
            found = std::atoi(file->d_name);
            // Leaves the loop instead of returning, so that the folder is closed below.
            break;
        }
    }
    ::closedir(files);
    return found;
}

bool SocketTable::holds(pid_t pid, unsigned long inode)
{
    return descriptorHolding(pid, inode).has_value();
}

// One link read in place of a walk through the whole folder. The inode is compared, not just the
// descriptor's presence, because both the descriptor number and the pid can be reused for
// something else.
bool SocketTable::stillHolds(pid_t pid, int fd, unsigned long inode)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[64];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == "socket:[" + std::to_string(inode) + "]";
}

// Reads the parent and the start time from /proc/<pid>/stat. The start time tells a process from a
// later one that was given the same id.
std::optional<SocketTable::Process> SocketTable::process(pid_t pid)
{
    const std::string text = readWhole(("/proc/" + std::to_string(pid) + "/stat").c_str());
    // The name in parentheses may hold anything; the fields after it do not.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    Process out;
    // Field 4 is the parent, 22 the start time; the fields after the name
    // begin at 3.
    if (!(fields >> field >> out.parent))
        return std::nullopt;
    // Reads past fields 5 to 21, so that the next one is field 22.
    for (int i = 5; i < 22; ++i)
        if (!(fields >> field))
            return std::nullopt;
    if (!(fields >> out.started))
        return std::nullopt;
    return out;
}

namespace {

// Ids at or below the last one given are the newest, highest first; those
// above it are from before the ids wrapped, so older.
void newestFirst(std::vector<pid_t>& pids, pid_t lastPid)
{
    std::sort(pids.begin(), pids.end(), [lastPid](pid_t a, pid_t b) {
        const bool aAfterWrap = a <= lastPid;
        const bool bAfterWrap = b <= lastPid;
        // With lastPid 100, the ids 50, 90, 200 and 300 come out as 90, 50, 300, 200.
        if (aAfterWrap != bAfterWrap)
            return aAfterWrap;
        return a > b;
    });
}

} // namespace

// Calls `visit` on one pid after another until it returns true: first the recent ones, then those
// of hints.uid, then the rest. It reads nothing from /proc itself; the callbacks do, which lets
// searchOrder run it on a given list. Without hints.uid, `userOf` is never called and the second
// pass takes all that remain.
std::optional<pid_t> SocketTable::search(std::vector<pid_t> pids, const Hints& hints, pid_t lastPid,
                                         const std::function<std::optional<uid_t>(pid_t)>& userOf,
                                         const std::function<bool(pid_t)>& visit)
{
    newestFirst(pids, lastPid);
    std::vector<pid_t> visited;
    // Recent ids keep the order they came in. One that is missing from `pids` is passed over, and
    // a repeated one is visited once.
    for (const pid_t pid : hints.recent) {
        if (std::find(visited.begin(), visited.end(), pid) != visited.end()
            || std::find(pids.begin(), pids.end(), pid) == pids.end())
            continue;
        visited.push_back(pid);
        if (visit(pid))
            return pid;
    }
    // The socket's user's processes first, the others kept for after.
    std::vector<pid_t> others;
    for (const pid_t pid : pids) {
        if (std::find(visited.begin(), visited.end(), pid) != visited.end())
            continue;
        if (hints.uid) {
            // Asked just before the visit, not for all pids up front, so an early match saves the
            // remaining lookups. A pid without a user has ended and is dropped, not kept for
            // later.
            const auto user = userOf(pid);
            if (!user)
                continue;
            if (*user != *hints.uid) {
                others.push_back(pid);
                continue;
            }
        }
        if (visit(pid))
            return pid;
    }
    // A process can hold a socket that belongs to another user, for instance after changing its
    // own user or being handed the descriptor.
    for (const pid_t pid : others)
        if (visit(pid))
            return pid;
    return std::nullopt;
}

// Records the order in which search() would visit, by never accepting a pid. With pids 10 and 25
// of user 0, 20 and 30 of user 1000, hints of user 1000 and recent 10, and lastPid 25, the order
// is 10, 20, 30, 25.
std::vector<pid_t> SocketTable::searchOrder(std::vector<Candidate> candidates, const Hints& hints, pid_t lastPid)
{
    std::vector<pid_t> pids;
    for (const Candidate& c : candidates)
        pids.push_back(c.pid);
    std::vector<pid_t> order;
    search(
        std::move(pids), hints, lastPid,
        [&candidates](pid_t pid) -> std::optional<uid_t> {
            for (const Candidate& c : candidates)
                if (c.pid == pid)
                    return c.uid;
            return std::nullopt;
        },
        [&order](pid_t pid) {
            order.push_back(pid);
            return false;
        });
    return order;
}

namespace {

// How many of the newest ids are tried before every process is listed: a
// program that has just connected is mostly among them (with its threads).
constexpr pid_t kNewestTried = 64;

// The process a thread id belongs to (a thread's /proc entry shows its
// process's descriptors too) and its effective user, from its status.
struct Status {
    pid_t process = 0;
    uid_t user = 0;
};

std::optional<Status> statusOf(pid_t id)
{
    std::ifstream status("/proc/" + std::to_string(id) + "/status");
    std::string line;
    Status out;
    int found = 0;
    // Stops once both lines are read, as the rest of the file is not needed. If the process has
    // ended, nothing is read and the result is none.
    while (found < 2 && std::getline(status, line)) {
        if (line.rfind("Tgid:", 0) == 0) {
            out.process = static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
            ++found;
        } else if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            // The line lists the real id first, then the effective one; the second is what counts
            // here.
            unsigned long real = 0, effective = 0;
            ids >> real >> effective;
            out.user = static_cast<uid_t>(effective);
            ++found;
        }
    }
    if (found < 2 || out.process <= 0)
        return std::nullopt;
    return out;
}

std::optional<uid_t> userOf(const char* entry)
{
    struct stat st {};
    // A process's entry belongs to its user (to root while it cannot be
    // traced); one that has just ended is left out.
    if (::stat(entry, &st) != 0)
        return std::nullopt;
    return st.st_uid;
}

} // namespace

// Goes from cheap to costly: the recent ids, then the newest ones, then a listing of /proc. The
// first holder found is returned, although a socket shared through fork can have more;
// processesHolding is for those.
std::optional<pid_t> SocketTable::processHolding(unsigned long inode, const Hints& hints)
{
    for (const pid_t pid : hints.recent)
        if (holds(pid, inode))
            return pid;
    pid_t lastPid = 0;
    // The last id given out in this pid namespace. Where the file cannot be read, the step over
    // the newest ids is left out.
    const bool lastKnown = static_cast<bool>(std::ifstream("/proc/sys/kernel/ns_last_pid") >> lastPid);
    // The newest ids first, each asked for by name: listing /proc costs in
    // proportion to every process of the machine, this does not.
    // Threads take ids too: each process among them is read once.
    if (lastKnown) {
        std::vector<pid_t> read;
        // With lastPid 1000 this asks for 1000 down to 937, 64 ids; the test against 0 ends it
        // early when fewer have been given out.
        for (pid_t id = lastPid; id > 0 && id > lastPid - kNewestTried; --id) {
            const auto status = statusOf(id);
            if (!status || (hints.uid && status->user != *hints.uid)
                || std::find(read.begin(), read.end(), status->process) != read.end())
                continue;
            read.push_back(status->process);
            if (holds(status->process, inode))
                return status->process;
        }
    }

    DIR* processes = ::opendir("/proc");
    if (!processes)
        return std::nullopt;
    std::vector<pid_t> pids;
    while (const dirent* process = ::readdir(processes)) {
        if (isNumber(process->d_name))
            pids.push_back(static_cast<pid_t>(std::stol(process->d_name)));
    }
    ::closedir(processes);
    const auto tried = [&](pid_t pid) {
        return lastKnown && pid <= lastPid && pid > lastPid - kNewestTried;
    };
    // The recent ids are not passed on, as they were asked at the start. If the last id is
    // unknown, the largest possible pid stands in for it: no id then counts as older than the
    // wrap, and the order is simply highest first.
    return search(
        std::move(pids), {hints.uid, {}}, lastKnown ? lastPid : std::numeric_limits<pid_t>::max(),
        [](pid_t pid) { return userOf(("/proc/" + std::to_string(pid)).c_str()); },
        [&](pid_t pid) {
            if (tried(pid) || std::find(hints.recent.begin(), hints.recent.end(), pid) != hints.recent.end())
                return false;
            return holds(pid, inode);
        });
}

// Lists the holders among the processes of `uid`, in folder order, where processHolding stops at
// the first. Each comes with one descriptor, which stillHolds can check later. Empty when /proc
// cannot be opened.
std::vector<SocketTable::Holder> SocketTable::processesHolding(unsigned long inode, uid_t uid)
{
    std::vector<Holder> found;
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return found;
    while (const dirent* process = ::readdir(processes)) {
        if (!isNumber(process->d_name))
            continue;
        // The user is checked first because it costs one stat, while the search for the descriptor
        // reads a link for each open file.
        const auto user = userOf(("/proc/" + std::string(process->d_name)).c_str());
        if (!user || *user != uid)
            continue;
        const auto pid = static_cast<pid_t>(std::stol(process->d_name));
        if (const auto fd = descriptorHolding(pid, inode))
            found.push_back({pid, *fd});
    }
    ::closedir(processes);
    return found;
}

// `local` is the address on the side of the process that is sought. On a loopback connection both
// ends have a socket here, and swapping the two would name the other end's process.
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
// connection of the machine's table in text. `asked` tells whether the
// kernel could be asked at all.
std::optional<inet_diag_msg> askKernelFor(const inet_diag_req_v2& body, bool* asked = nullptr)
{
    // Set before anything can fail, so that each early return reports the kernel as not asked.
    if (asked)
        *asked = false;
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up a single socket instead of listing them.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body = body;
    request.body.sdiag_protocol = IPPROTO_TCP;
    // The two cookie words would tie the request to one known socket; these values make the kernel
    // match by address alone.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    timeval limit{1, 0}; // the kernel answers at once; this only bounds the wait
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The port id stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<inet_diag_msg> found;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        == static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t length = ::recv(fd, answer, sizeof answer, 0);
        // An error message counts as an answer too. That lets loopbackListener tell "no such
        // socket" from "could not ask".
        if (asked)
            *asked = length > 0;
        if (length > 0) {
            const auto* message = reinterpret_cast<const nlmsghdr*>(answer);
            int remaining = static_cast<int>(length);
            for (; NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
                // An error reply has another type and is skipped, leaving the result empty. The
                // length is checked before the body is read as an inet_diag_msg.
                if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY
                    || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                found = *reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(message));
                break;
            }
        }
    }
    ::close(fd);
    return found;
}

// Turns the two addresses into a request and accepts the reply only if it is about that very
// connection. None sends rowOf on to the text tables.
std::optional<SocketTable::Row> askKernel(const sockaddr_storage& local, const sockaddr_storage& remote)
{
    inet_diag_req_v2 body{};
    body.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
    body.idiag_states = ~0u;
    if (local.ss_family == AF_INET && remote.ss_family == AF_INET) {
        const auto& own = reinterpret_cast<const sockaddr_in&>(local);
        const auto& peer = reinterpret_cast<const sockaddr_in&>(remote);
        // Ports and addresses stay in network order, as sock_diag takes them; tableAddress needs
        // the port converted.
        body.id.idiag_sport = own.sin_port;
        body.id.idiag_dport = peer.sin_port;
        // Fills only the first of four words. The others stay zero from the initialiser, which the
        // 16-byte comparison below relies on.
        std::memcpy(body.id.idiag_src, &own.sin_addr, 4);
        std::memcpy(body.id.idiag_dst, &peer.sin_addr, 4);
    } else if (local.ss_family == AF_INET6 && remote.ss_family == AF_INET6) {
        const auto& own = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& peer = reinterpret_cast<const sockaddr_in6&>(remote);
        body.id.idiag_sport = own.sin6_port;
        body.id.idiag_dport = peer.sin6_port;
        std::memcpy(body.id.idiag_src, &own.sin6_addr, 16);
        std::memcpy(body.id.idiag_dst, &peer.sin6_addr, 16);
    } else {
        // One IPv4 and one IPv6 address cannot be put in a single request.
        return std::nullopt;
    }
    const auto diag = askKernelFor(body);
    if (!diag)
        return std::nullopt;
    // Where no connection matches, the kernel answers with the listener on
    // the local address: that is not the socket. A dual-stack socket
    // talking IPv4 answers with its addresses in IPv6 form.
    const auto sameAddress = [&diag, &body](const __be32* got, const __be32* asked) {
        if (diag->idiag_family == AF_INET6 && body.sdiag_family == AF_INET)
            return got[0] == 0 && got[1] == 0 && got[2] == htonl(0xffff) && got[3] == asked[0];
        return std::memcmp(got, asked, sizeof diag->id.idiag_src) == 0;
    };
    const bool same = diag->id.idiag_sport == body.id.idiag_sport && diag->id.idiag_dport == body.id.idiag_dport
        && sameAddress(diag->id.idiag_src, body.id.idiag_src) && sameAddress(diag->id.idiag_dst, body.id.idiag_dst);
    // A socket without an inode has no descriptor to look for, so it is no use as a row.
    if (!same || diag->idiag_inode == 0)
        return std::nullopt;
    return SocketTable::Row{diag->idiag_inode, static_cast<uid_t>(diag->idiag_uid)};
}

} // namespace

std::optional<SocketTable::Row> SocketTable::loopbackListener(std::uint16_t port)
{
    constexpr int kListening = 10; // TCP_LISTEN
    inet_diag_req_v2 body{};
    body.sdiag_family = AF_INET;
    // The states form a mask with one bit each, so state 10 is bit 10, 0x400.
    body.idiag_states = 1u << kListening;
    body.id.idiag_sport = htons(port);
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(body.id.idiag_src, &loopback, 4);
    bool asked = false;
    const auto diag = askKernelFor(body, &asked);
    if (asked) {
        // The lookup may also return a listener on the wildcard address, so the address is
        // compared again here, along with state and port.
        if (diag && diag->idiag_state == kListening && diag->id.idiag_sport == body.id.idiag_sport
            && diag->id.idiag_src[0] == loopback && diag->idiag_inode != 0)
            return Row{diag->idiag_inode, static_cast<uid_t>(diag->idiag_uid)};
        return std::nullopt;
    }
    sockaddr_storage local{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(local);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = loopback;
    // thread-self gives the tables of the calling thread's network namespace, which can differ
    // from that of the process's main thread.
    return listenerRowIn(readWhole("/proc/thread-self/net/tcp"), tableAddress(local));
}

// Any failure of askKernel, be it no netlink, no match or no inode, leads to the text tables. They
// are slower, as the whole table is printed and parsed for one row.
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
        // An IPv6 socket appears only in tcp6, so there is no second table to try. For any other
        // family the result stays empty.
        row = rowIn(readWhole("/proc/thread-self/net/tcp6"), tableAddress(local), tableAddress(remote));
    }
    return row;
}

} // namespace ovelix
