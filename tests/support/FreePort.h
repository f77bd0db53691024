#pragma once

#include <fstream>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovelix::test {

// A loopback port nothing listens on, for a server the test starts a moment
// later. It is picked below the kernel's range for outgoing connections: a
// port the kernel hands out for "any port" lies in that range, where any
// connect() on the machine may take it as its source port before the server
// binds it, and the test then fails for nothing it checks.
inline int freePort()
{
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range >> low, !range || low <= 12000)
        low = 32768;
    std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> ports(10000, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = ports(pick);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (bound)
            return port;
    }
    return 0;
}

} // namespace ovelix::test
