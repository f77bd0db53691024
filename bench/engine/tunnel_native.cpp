// A native loopback copy for the tunnel benchmark: the same upload sink and
// download source as the benchmark's Node server, and a client that moves the
// bytes straight or through a CONNECT tunnel, so the engine's tunnels are
// compared against what plain sockets do on this machine.
//
//   bench_tunnel_native serve                        prints the port, serves until stdin closes
//   bench_tunnel_native up   PORT BYTES [PROXYPORT]  prints MB/s
//   bench_tunnel_native down PORT BYTES [PROXYPORT]  prints MB/s
//
// Loopback only (127.0.0.1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The most that one send or receive moves in the bulk loops, on the server and the client alike,
// so changing it shifts both ends of the measurement.
constexpr size_t kChunk = 64 * 1024;

// Prints the text of the current errno after `what`, so call it before anything else can change
// errno.
[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Loops because send may take only part of the data. On false, some bytes may already have gone
// out. MSG_NOSIGNAL turns a peer that has closed into an error return; a SIGPIPE would end the
// whole server, not just one connection.
bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Owns fd and closes it on every path. The first read picks the direction: a leading "down " asks
// for a download, and anything else is already upload payload.
void serveOne(int fd) {
    std::vector<char> buf(kChunk);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
        ::close(fd);
        return;
    }
    unsigned long long down = 0;
    if (n >= 5 && std::memcmp(buf.data(), "down ", 5) == 0) {
        // The copy into a string supplies the terminator that received bytes lack, and parsing
        // stops at the first non-digit, so "down 1000\n" gives 1000.
        down = std::strtoull(std::string(buf.data() + 5, static_cast<size_t>(n) - 5).c_str(), nullptr, 10);
        std::vector<char> out(kChunk, 0x5a);
        while (down > 0) {
            // The last piece may be short: 100000 bytes go out as 65536 and then 34464.
            size_t k = down < out.size() ? static_cast<size_t>(down) : out.size();
            if (!writeAll(fd, out.data(), k)) break;
            down -= k;
        }
        ::close(fd);
        return;
    }
    // Starts from n because the read that chose the direction also took payload. The count is sent
    // only once the client half-closes and recv returns 0.
    unsigned long long count = static_cast<unsigned long long>(n);
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) count += static_cast<unsigned long long>(n);
    std::string reply = std::to_string(count);
    writeAll(fd, reply.data(), reply.size());
    ::close(fd);
}

int serve() {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) die("socket");
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel pick a free port; getsockname then writes the real one into `a`.
    sockaddr_in a = loopback(0);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) die("bind");
    if (::listen(ls, 128) < 0) die("listen");
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%u\n", ntohs(a.sin_port));
    // Stdout to a pipe is block-buffered and this function never returns, so without the flush the
    // port would not reach the reader.
    std::fflush(stdout);
    // Ends when the benchmark closes our standard input.
    std::thread([] {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        // Leaves at once, without running static destructors under connection threads that may
        // still be copying.
        std::_Exit(0);
    }).detach();
    for (;;) {
        int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            die("accept");
        }
        std::thread(serveOne, fd).detach();
    }
}

// A connection to PORT, through a CONNECT tunnel when proxyPort is set.
int open(uint16_t port, uint16_t proxyPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A proxyPort of 0 means no tunnel, so the connection goes straight to the server.
    sockaddr_in a = loopback(proxyPort ? proxyPort : port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) die("connect");
    if (!proxyPort) return fd;
    std::string req = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\nX-Ovelix-App-Path: /usr/bin/bench\r\n\r\n";
    if (!writeAll(fd, req.data(), req.size())) die("write");
    // Reads the reply head byte by byte so no tunnel byte is taken with it.
    std::string head;
    char c;
    // The size test comes first because size() - 4 would wrap around on a shorter head.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::recv(fd, &c, 1, 0) != 1) die("tunnel reply");
        head += c;
    }
    if (head.rfind("HTTP/1.1 200", 0) != 0) {
        std::fprintf(stderr, "tunnel refused: %s\n", head.c_str());
        std::exit(1);
    }
    return fd;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The clock starts after open(), so connecting and the CONNECT exchange are not timed.
int up(uint16_t port, unsigned long long bytes, uint16_t proxyPort) {
    int fd = open(port, proxyPort);
    std::vector<char> out(kChunk, 0x5a);
    auto t0 = std::chrono::steady_clock::now();
    for (unsigned long long left = bytes; left > 0;) {
        size_t k = left < out.size() ? static_cast<size_t>(left) : out.size();
        if (!writeAll(fd, out.data(), k)) die("upload");
        left -= k;
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    // Taken after the server's reply, since send returns once the kernel has the bytes, not when
    // the server has read them.
    double s = seconds(t0);
    ::close(fd);
    if (std::strtoull(reply.c_str(), nullptr, 10) != bytes) {
        std::fprintf(stderr, "upload lost bytes: %s of %llu\n", reply.c_str(), bytes);
        return 1;
    }
    // Decimal megabytes: 1000000000 bytes in 0.5 s print 2000.0.
    std::printf("%.1f\n", static_cast<double>(bytes) / 1e6 / s);
    return 0;
}

// Here the request is inside the timed span, and the server's close marks the end of the data.
int down(uint16_t port, unsigned long long bytes, uint16_t proxyPort) {
    int fd = open(port, proxyPort);
    auto t0 = std::chrono::steady_clock::now();
    std::string req = "down " + std::to_string(bytes) + "\n";
    if (!writeAll(fd, req.data(), req.size())) die("write");
    std::vector<char> buf(kChunk);
    unsigned long long got = 0;
    ssize_t n;
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) got += static_cast<unsigned long long>(n);
    double s = seconds(t0);
    ::close(fd);
    if (got != bytes) {
        std::fprintf(stderr, "download lost bytes: %llu of %llu\n", got, bytes);
        return 1;
    }
    std::printf("%.1f\n", static_cast<double>(bytes) / 1e6 / s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve") return serve();
    if ((mode == "up" || mode == "down") && (argc == 4 || argc == 5)) {
        auto port = static_cast<uint16_t>(std::atoi(argv[2]));
        unsigned long long bytes = std::strtoull(argv[3], nullptr, 10);
        auto proxyPort = static_cast<uint16_t>(argc == 5 ? std::atoi(argv[4]) : 0);
        return mode == "up" ? up(port, bytes, proxyPort) : down(port, bytes, proxyPort);
    }
    std::fprintf(stderr, "usage: %s serve | up PORT BYTES [PROXYPORT] | down PORT BYTES [PROXYPORT]\n", argv[0]);
    return 2;
}
