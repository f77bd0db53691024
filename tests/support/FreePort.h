#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovelix::test {

// A loopback port nothing listens on, for a server the test starts a moment
// later. It is picked below the kernel's range for outgoing connections: a
// port the kernel hands out for "any port" lies in that range, where any
// connect() on the machine may take it as its source port before the server
// binds it, and the test then fails for nothing it checks. Below that range
// only other pickers draw, several suites at once on a busy machine, so the
// port is claimed too, as engine/test/support.cjs claims its own: by a file
// named for it, created only if absent, in a folder every test process
// shares. A claimed port is drawn by no other; claims go when this process
// exits.
namespace detail {

struct PortClaims {
    std::vector<std::filesystem::path> files;
    ~PortClaims()
    {
        std::error_code ec;
        for (const auto& file : files)
            std::filesystem::remove(file, ec);
    }
};

inline bool claimPort(int port)
{
    static PortClaims claims;
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path(ec) / "ovelix-test-ports";
    std::filesystem::create_directories(folder, ec);
    const auto file = folder / std::to_string(port);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const auto written = ::write(fd, pid.data(), pid.size());
    ::close(fd);
    claims.files.push_back(file);
    return true;
}

} // namespace detail

inline int freePort()
{
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range >> low, !range || low <= 12000)
        low = 32768;
    std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> ports(10000, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = ports(pick);
        if (!detail::claimPort(port))
            continue;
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
