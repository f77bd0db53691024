#include "extension/platform/linux/SocketTable.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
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

// The inode of the first row of a /proc/net/tcp{,6} table that `wanted`
// accepts, given the row's local address, remote address and state.
template <typename Wanted>
std::optional<unsigned long> firstInode(std::string_view table, Wanted wanted)
{
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, own, peer, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> own >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (inode != 0 && wanted(own, peer, state))
            return inode;
    }
    return std::nullopt;
}

} // namespace

std::optional<unsigned long> SocketTable::inodeIn(std::string_view table, const std::string& local,
                                                  const std::string& remote)
{
    return firstInode(table, [&](const std::string& own, const std::string& peer, const std::string&) {
        return own == local && peer == remote;
    });
}

std::optional<unsigned long> SocketTable::listenerIn(std::string_view table, const std::string& local)
{
    constexpr const char* kListening = "0A";
    return firstInode(table, [&](const std::string& own, const std::string&, const std::string& state) {
        return own == local && state == kListening;
    });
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

std::optional<pid_t> SocketTable::processHolding(unsigned long inode)
{
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return std::nullopt;
    std::optional<pid_t> result;
    while (!result) {
        const dirent* process = ::readdir(processes);
        if (!process)
            break;
        if (!isNumber(process->d_name))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(process->d_name));
        if (holds(pid, inode))
            result = pid;
    }
    ::closedir(processes);
    return result;
}

std::optional<pid_t> SocketTable::owner(const sockaddr_storage& local, const sockaddr_storage& remote)
{
    const auto inode = inodeOf(local, remote);
    if (!inode)
        return std::nullopt;
    return processHolding(*inode);
}

std::optional<unsigned long> SocketTable::inodeOf(const sockaddr_storage& local, const sockaddr_storage& remote)
{
    std::optional<unsigned long> inode;
    if (local.ss_family == AF_INET) {
        inode = inodeIn(readWhole("/proc/thread-self/net/tcp"), tableAddress(local), tableAddress(remote));
        // A dual-stack socket talking IPv4 sits in the IPv6 table.
        if (!inode)
            inode = inodeIn(readWhole("/proc/thread-self/net/tcp6"), tableAddress(local, true), tableAddress(remote, true));
    } else if (local.ss_family == AF_INET6) {
        inode = inodeIn(readWhole("/proc/thread-self/net/tcp6"), tableAddress(local), tableAddress(remote));
    }
    return inode;
}

} // namespace ovelix
