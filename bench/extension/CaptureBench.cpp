// Throughput of a captured connection against a direct one, in the same two
// network namespaces joined by a veth pair (198.18.0.1 and 198.18.0.2), the
// origin in one and the program in the other.
//
// Through the real engine: the bundle's engine (node engine.cjs, with a
// fresh data folder and the authority it makes there) and the bundle's
// daemon, both started as the application starts them, in namespaces of
// their own; a native origin serves a bulk body that is not HTML over HTTP
// and over HTTPS (its certificate from an authority made for the run, which
// the engine is told to trust), and a native client fetches 1 GiB straight
// from it (the daemon's mark lets it pass) and captured, the engine
// decrypting HTTPS (the client trusts the engine's authority alone there).
// Direct and captured fetches alternate, so both see the same load. The CPU
// time the daemon, the engine (with its helpers) and the bench's own client
// and origin spend on the captured fetches says where the time goes.
//
// Beside those, the daemon's own share: its netfilter capture and provider
// in this process, with a pass-through stand-in for the engine's CONNECT
// tunnel and an echo origin. The stand-in copies through its own memory
// ("copying engine") or splices in the kernel ("splicing engine"), which
// leaves only the daemon's and the kernel's share of the cost.
//
// The new-connection benchmarks time a connection of a new process from
// connect() to its first answer, with a crowd of idle processes (each
// holding open files) beside it: finding a captured connection's program
// must not grow with the machine. A captured connection is set against the
// same connection made through the engine alone (a CONNECT the program sends
// itself, naming its application as the daemon does), which leaves the
// daemon's share; both with the stand-in and with the real engine.
//
// The closing lines give the ratios; a part that is missing or fails makes
// the run end with status 1, and the whole run is bounded in time. Needs
// root (run by hand):
//   build/bench/extension/extension_capture_bench

#include "extension/ProxyProvider.h"
#include "extension/platform/ProviderHost.h"
#include "extension/platform/linux/CaptureTable.h"
#include "extension/platform/linux/LinuxProviderServices.h"
#include "extension/platform/linux/NetfilterFlowSource.h"
#include "tests/e2e/extension/ChildProcess.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "extension/platform/linux/Asio.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace ovelix;

constexpr std::size_t kTransfer = 64u << 20; // per iteration, each way
constexpr std::size_t kChunk = 64u << 10;
const std::string kSuffix = std::to_string(::getpid() % 100000);
const std::string kClientSpace = "ovx-bench-c" + kSuffix;
const std::string kOriginSpace = "ovx-bench-o" + kSuffix;

bool run(std::vector<std::string> arguments)
{
    test::ChildProcess child(std::move(arguments), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    return child.wait(std::chrono::seconds(20)) == 0;
}

std::string findProgram(const std::string& name)
{
    for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (::access((folder + name).c_str(), X_OK) == 0)
            return folder + name;
    return {};
}

// Two namespaces joined by a veth pair, 198.18.0.1 in `client` and
// 198.18.0.2 in `origin`, with loopback up in both; `tag` tells this pair's
// interfaces from another's. False when a step failed.
bool joinSpaces(const std::string& ip, const std::string& client, const std::string& origin, const std::string& tag)
{
    const std::string clientEnd = "ovx" + tag + "c" + kSuffix;
    const std::string originEnd = "ovx" + tag + "o" + kSuffix;
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {ip, "netns", "add", client},
             {ip, "netns", "add", origin},
             {ip, "link", "add", clientEnd, "netns", client, "type", "veth", "peer", "name", originEnd, "netns", origin},
             {ip, "-n", client, "addr", "add", "198.18.0.1/30", "dev", clientEnd},
             {ip, "-n", origin, "addr", "add", "198.18.0.2/30", "dev", originEnd},
             {ip, "-n", client, "link", "set", "lo", "up"},
             {ip, "-n", origin, "link", "set", "lo", "up"},
             {ip, "-n", client, "link", "set", clientEnd, "up"},
             {ip, "-n", origin, "link", "set", originEnd, "up"},
         })
        if (!run(step))
            return false;
    return true;
}

bool enter(const std::string& space)
{
    const int fd = ::open(("/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

void sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Copies one socket into another until the end, then half-closes the target.
void pump(int from, int to)
{
    std::vector<char> buffer(kChunk);
    for (ssize_t n; (n = ::recv(from, buffer.data(), buffer.size(), 0)) > 0;)
        sendAll(to, buffer.data(), static_cast<std::size_t>(n));
    ::shutdown(to, SHUT_WR);
}

// As pump(), through a pipe in the kernel.
void splicePump(int from, int to)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return pump(from, to);
    ::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
    for (ssize_t n; (n = ::splice(from, nullptr, pipe[1], nullptr, 1 << 20, SPLICE_F_MOVE)) > 0;) {
        while (n > 0) {
            const ssize_t moved = ::splice(pipe[0], nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
            if (moved <= 0)
                break;
            n -= moved;
        }
        if (n > 0)
            break;
    }
    ::shutdown(to, SHUT_WR);
    ::close(pipe[0]);
    ::close(pipe[1]);
}

std::atomic<bool> g_splicingEngine{false};

int listenOn(const char* address, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &where.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectTo(const char* address, std::uint16_t port, bool marked)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (marked) {
        const std::uint32_t mark = CaptureTable::kOwnMark;
        ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &where.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Accepts on `listener` and hands each connection to `serve` on its own thread.
class Server {
public:
    Server(int listener, std::function<void(int)> serve)
        : m_listener(listener)
        , m_thread([this, serve = std::move(serve)] {
            for (int fd; (fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                std::thread([serve, fd] {
                    serve(fd);
                    ::close(fd);
                }).detach();
        })
    {
    }
    ~Server()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }

private:
    int m_listener;
    std::thread m_thread;
};

// The engine's place: answers a CONNECT with 200 and passes bytes through to
// the named destination, on a marked socket as the engine's own traffic
// would be left alone.
void passThrough(int fd)
{
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1)
        head.push_back(byte);
    const auto space = head.find(' ');
    const auto colon = head.rfind(':', head.find(' ', space + 1));
    if (space == std::string::npos || colon == std::string::npos)
        return;
    const std::string host = head.substr(space + 1, colon - space - 1);
    const auto port = static_cast<std::uint16_t>(std::stoi(head.substr(colon + 1)));
    const int upstream = connectTo(host.c_str(), port, true);
    if (upstream < 0)
        return;
    const std::string_view reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    sendAll(fd, reply.data(), reply.size());
    const auto copy = g_splicingEngine.load() ? splicePump : pump;
    std::thread back([&] { copy(upstream, fd); });
    copy(fd, upstream);
    back.join();
    ::close(upstream);
}

void echo(int fd)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pump(fd, fd);
}

bool transfer(int fd)
{
    static const std::vector<char> piece(kChunk, 0x5a);
    std::thread writer([fd] {
        for (std::size_t sent = 0; sent < kTransfer; sent += piece.size())
            sendAll(fd, piece.data(), piece.size());
        ::shutdown(fd, SHUT_WR);
    });
    std::vector<char> buffer(kChunk);
    std::size_t received = 0;
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
        received += static_cast<std::size_t>(n);
    writer.join();
    ::close(fd);
    return received == kTransfer;
}

// How a new connection reaches the origin: straight (the daemon's mark
// lets it pass), through the engine alone (a CONNECT to its port, as a
// program set to use the proxy would, naming its application as the daemon
// does), or captured (the daemon brings it to the engine).
enum class Path { direct, engineAlone, captured };

// The program of a new connection: sends a request head and reads its echo
// (from the echo origin) or the head of a 200 answer (from a web origin).
struct Exchange {
    Path path;
    std::uint16_t enginePort;
    bool echoes = true;
    // The program's own CONNECT names its application as the daemon's
    // does, so the engine looks up nothing the daemon would have found.
    std::string connect = "CONNECT 198.18.0.2:80 HTTP/1.1\r\nHost: 198.18.0.2:80\r\nX-Ovelix-App-Path: "
        + std::filesystem::read_symlink("/proc/self/exe").string() + "\r\n\r\n";

    static int run(void* argument)
    {
        static const char request[] = "GET / HTTP/1.1\r\nHost: 198.18.0.2\r\n\r\n";
        const std::size_t size = sizeof request - 1;
        const auto& exchange = *static_cast<Exchange*>(argument);
        const int fd = exchange.path == Path::engineAlone ? connectTo("127.0.0.1", exchange.enginePort, false)
                                                          : connectTo("198.18.0.2", 80, exchange.path == Path::direct);
        if (fd < 0)
            return 1;
        if (exchange.path == Path::engineAlone) {
            sendAll(fd, exchange.connect.data(), exchange.connect.size());
            std::string head;
            char byte;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1)
                head.push_back(byte);
            if (head.rfind("HTTP/1.1 200", 0) != 0) {
                ::close(fd);
                return 1;
            }
        }
        sendAll(fd, request, size);
        if (!exchange.echoes) {
            std::string head;
            char piece[512];
            for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && head.size() < 65536
                 && (n = ::recv(fd, piece, sizeof piece, 0)) > 0;)
                head.append(piece, static_cast<std::size_t>(n));
            ::close(fd);
            return head.starts_with("HTTP/1.1 200") && head.find("\r\n\r\n") != std::string::npos ? 0 : 1;
        }
        char echoed[sizeof request];
        std::size_t got = 0;
        for (ssize_t n; got < size && (n = ::recv(fd, echoed + got, sizeof echoed - got, 0)) > 0;)
            got += static_cast<std::size_t>(n);
        ::close(fd);
        return got == size && std::memcmp(echoed, request, size) == 0 ? 0 : 1;
    }

    // Runs the exchange in a new process in the namespace `space` (the
    // newest process, as a program just started is). The process shares the
    // bench's memory (as vfork does, the calling thread waits), so that
    // starting it costs little beside the connection.
    bool runIn(const std::string& space)
    {
        bool ok = false;
        std::thread([&] {
            if (!enter(space))
                return;
            std::vector<char> stack(256 << 10);
            const pid_t child = ::clone(&Exchange::run, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                                        this);
            int status = 0;
            ok = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }).join();
        return ok;
    }
};

// The two namespaces, the origin, the engine's stand-in and the capturing
// daemon's parts, for the whole run.
class CaptureRig {
public:
    CaptureRig()
    {
        const std::string ip = findProgram("ip");
        if (::geteuid() != 0 || ip.empty()) {
            m_problem = "needs root and iproute2";
            return;
        }
        m_spaces = true;
        if (!joinSpaces(ip, kClientSpace, kOriginSpace, "b")) {
            m_problem = "the namespaces could not be set up";
            return;
        }
        std::thread([this] {
            if (!enter(kOriginSpace))
                return;
            const int listener = listenOn("198.18.0.2", 80);
            if (listener >= 0)
                m_origin = std::make_unique<Server>(listener, echo);
        }).join();

        std::thread([this] {
            if (!enter(kClientSpace))
                return;
            const int listener = listenOn("127.0.0.1", 0);
            sockaddr_in where{};
            socklen_t length = sizeof where;
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
            m_enginePort = ntohs(where.sin_port);
            m_engine = std::make_unique<Server>(listener, passThrough);

            m_work.emplace(asio::make_work_guard(m_context));
            for (int i = 0; i < 2; ++i)
                m_threads.emplace_back([this] {
                    enter(kClientSpace);
                    m_context.run();
                });
            m_services = std::make_unique<LinuxProviderServices>(m_context);
            m_source = std::make_unique<NetfilterFlowSource>(m_context);
            m_provider = std::make_shared<ProxyProvider>(*m_services);
            ProtocolConfiguration configuration;
            configuration.isTunnelProvider = true;
            configuration.providerBundleIdentifier = "com.ovelix.halvon.Proxy";
            configuration.providerConfiguration = nlohmann::json{{"enginePort", m_enginePort}};
            m_host = std::make_unique<ProviderHost>(m_provider, configuration, *m_source, nullptr);
            m_host->start();
        }).join();
        for (int i = 0; i < 5000 && !(m_provider && m_provider->engineReachable()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!m_origin || !m_provider || !m_provider->engineReachable() || m_host->status().status != TunnelStatus::connected)
            m_problem = "capture did not start";
    }

    ~CaptureRig()
    {
        if (m_host)
            m_host->stop(nullptr);
        m_host.reset();
        m_provider.reset();
        if (m_work)
            m_work->reset();
        m_context.stop();
        for (auto& thread : m_threads)
            thread.join();
        m_source.reset();
        m_engine.reset();
        m_origin.reset();
        if (m_spaces) {
            const std::string ip = findProgram("ip");
            run({ip, "netns", "del", kClientSpace});
            run({ip, "netns", "del", kOriginSpace});
        }
    }

    const std::string& problem() const { return m_problem; }

    // A new connection from a new process in the client's namespace: a
    // request head to the origin and its echo back.
    bool exchange(Path path) { return Exchange{path, m_enginePort}.runIn(kClientSpace); }

    // One connection from the client's namespace to the origin and back.
    bool copy(bool captured)
    {
        bool ok = false;
        std::thread([&] {
            if (!enter(kClientSpace))
                return;
            const int fd = connectTo("198.18.0.2", 80, !captured);
            ok = fd >= 0 && transfer(fd);
        }).join();
        return ok;
    }

private:
    std::string m_problem;
    bool m_spaces = false;
    std::unique_ptr<Server> m_origin;
    std::unique_ptr<Server> m_engine;
    std::uint16_t m_enginePort = 0;
    asio::io_context m_context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
    std::unique_ptr<LinuxProviderServices> m_services;
    std::unique_ptr<NetfilterFlowSource> m_source;
    std::shared_ptr<ProxyProvider> m_provider;
    std::unique_ptr<ProviderHost> m_host;
};

CaptureRig& rig()
{
    static CaptureRig instance;
    return instance;
}

// Idle processes, each holding open files, as a busy machine has them.
class Crowd {
public:
    static constexpr int kFilesEach = 64;

    ~Crowd() { resize(0); }

    void resize(std::size_t count)
    {
        while (m_children.size() > count) {
            ::kill(m_children.back(), SIGKILL);
            ::waitpid(m_children.back(), nullptr, 0);
            m_children.pop_back();
        }
        // Started with posix_spawn (no copy of the bench's memory), each
        // holding its files open in a sleep.
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        for (int fd = 3; fd < 3 + kFilesEach; ++fd)
            posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_RDONLY, 0);
        char program[] = "/bin/sleep";
        char duration[] = "100000";
        char* arguments[] = {program, duration, nullptr};
        char* environment[] = {nullptr};
        while (m_children.size() < count) {
            pid_t child = 0;
            if (::posix_spawn(&child, program, &files, nullptr, arguments, environment) != 0)
                break;
            m_children.push_back(child);
        }
        posix_spawn_file_actions_destroy(&files);
    }

private:
    std::vector<pid_t> m_children;
};

Crowd& crowd()
{
    static Crowd instance;
    return instance;
}

// ---------------------------------------------------------------------------
// The real engine and daemon.

const std::string kContents = OVELIX_CONTENTS_DIR;
const std::string kNode = kContents + "/Helpers/node";
const std::string kEngineScript = kContents + "/Resources/engine.cjs";
const std::string kDaemon = kContents + "/Library/SystemExtensions/com.ovelix.halvon.Proxy.systemextension/OvelixHalvonProxy";
const std::string kEngineClientSpace = "ovx-bench-ec" + kSuffix;
const std::string kEngineOriginSpace = "ovx-bench-eo" + kSuffix;
const std::string kBulkHost = "bulk.bench.test";
const std::string kEngineToken = "capture-bench-token";
constexpr std::uint16_t kEngineProxyPort = 18123; // inside the rig's own namespace
constexpr std::size_t kBulkTransfer = 1u << 30;
constexpr std::size_t kBulkChunk = 256u << 10;
// No single read or write of the bench waits longer than this.
constexpr int kSocketPatienceSeconds = 30;


void bePatient(int fd)
{
    const timeval patience{kSocketPatienceSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
}

// Runs `work` on a thread of its own inside the namespace `space`.
template <typename Work>
bool inSpace(const std::string& space, Work&& work)
{
    bool entered = false;
    std::thread([&] {
        entered = enter(space);
        if (entered)
            work();
    }).join();
    return entered;
}

// One connection, plain or TLS, read and written whole.
class Stream {
public:
    Stream(int fd, SSL* tls)
        : m_fd(fd)
        , m_tls(tls)
    {
    }
    ~Stream()
    {
        if (m_tls) {
            SSL_shutdown(m_tls);
            SSL_free(m_tls);
        }
        ::close(m_fd);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    ssize_t read(char* data, std::size_t size)
    {
        if (!m_tls)
            return ::recv(m_fd, data, size, 0);
        const int n = SSL_read(m_tls, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
        return n > 0 ? n : (SSL_get_error(m_tls, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    bool write(const char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = m_tls ? SSL_write(m_tls, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)))
                                    : ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // A message head up to its blank line (bounded); bytes read past it stay in `rest`.
    std::optional<std::string> head(std::string& rest)
    {
        std::string text;
        char buffer[4096];
        while (text.size() < 64 * 1024) {
            const auto end = text.find("\r\n\r\n");
            if (end != std::string::npos) {
                rest = text.substr(end + 4);
                text.resize(end + 4);
                return text;
            }
            const ssize_t n = read(buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    int m_fd;
    SSL* m_tls;
};

// The origin's answer to GET /bulk/N: N bytes of a body that is not HTML;
// any other path gets a short text.
void serveBulk(int fd, SSL_CTX* tls)
{
    bePatient(fd);
    SSL* session = nullptr;
    if (tls) {
        session = SSL_new(tls);
        SSL_set_fd(session, fd);
        if (SSL_accept(session) != 1) {
            SSL_free(session);
            return;
        }
    }
    Stream stream(::dup(fd), session);
    std::string rest;
    const auto head = stream.head(rest);
    if (!head || !head->starts_with("GET /"))
        return;
    const std::string path = head->substr(4, head->find(' ', 4) - 4);
    std::size_t size = 0;
    const bool bulk = path.starts_with("/bulk/");
    if (bulk)
        size = std::strtoull(path.c_str() + 6, nullptr, 10);
    static const std::string kText = "origin page\n";
    if (!bulk)
        size = kText.size();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(bulk ? "application/octet-stream" : "text/plain")
        + "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    if (!stream.write(answer.data(), answer.size()))
        return;
    if (!bulk) {
        stream.write(kText.data(), kText.size());
        return;
    }
    static const std::vector<char> piece(kBulkChunk, 0x5a);
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, piece.size());
        if (!stream.write(piece.data(), n))
            return;
        left -= n;
    }
}

// What came of a fetch: the body's length, or what went wrong.
struct Fetched {
    std::size_t body = 0;
    std::string problem;
};

std::string lastError(const char* what)
{
    return std::string(what) + " (" + std::strerror(errno) + ")";
}

// Fetches `path` from the origin's name over `stream`: a whole 200 answer,
// its body as long as its Content-Length says.
Fetched fetchOver(Stream& stream, const std::string& path)
{
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + kBulkHost
        + "\r\nUser-Agent: capture-bench\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (!stream.write(request.data(), request.size()))
        return {0, lastError("the request could not be sent")};
    std::string received;
    const auto head = stream.head(received);
    if (!head)
        return {0, lastError("no answer came")};
    if (!(head->starts_with("HTTP/1.1 200") || head->starts_with("HTTP/1.0 200")))
        return {0, "the answer was " + head->substr(0, head->find('\r'))};
    std::string lower = *head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto field = lower.find("\r\ncontent-length:");
    if (field == std::string::npos)
        return {0, "the answer had no Content-Length"};
    const std::size_t expected = std::strtoull(lower.c_str() + field + 17, nullptr, 10);
    std::size_t got = received.size();
    std::vector<char> buffer(kBulkChunk);
    ssize_t n = 1;
    while (got < expected && (n = stream.read(buffer.data(), buffer.size())) > 0)
        got += static_cast<std::size_t>(n);
    if (got != expected)
        return {got, "the body ended after " + std::to_string(got) + " of " + std::to_string(expected) + " bytes"
                         + (n < 0 ? lastError(", failing") : std::string(", closed"))};
    return {got, {}};
}

using TlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

TlsContext clientContext(const std::string& authorityFile)
{
    TlsContext context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (context
        && (SSL_CTX_load_verify_locations(context.get(), authorityFile.c_str(), nullptr) != 1))
        context.reset();
    if (context)
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

// The CPU time (user and system) of a process and all its descendants.
double treeCpuSeconds(pid_t root)
{
    struct Entry {
        pid_t parent;
        double seconds;
    };
    std::map<pid_t, Entry> processes;
    static const double kTick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> values;
        for (std::string value; values.size() < 13 && fields >> value;)
            values.push_back(value);
        if (values.size() < 13)
            continue;
        // After the name: state, ppid, ..., utime (12th), stime (13th).
        processes[static_cast<pid_t>(std::stol(name))] = {static_cast<pid_t>(std::stol(values[1])),
                                                          (std::stod(values[11]) + std::stod(values[12])) / kTick};
    }
    double total = 0;
    for (const auto& [pid, entry] : processes) {
        pid_t at = pid;
        for (int depth = 0; depth < 16 && at > 1 && at != root; ++depth) {
            const auto up = processes.find(at);
            at = up == processes.end() ? 0 : up->second.parent;
        }
        if (at == root)
            total += entry.seconds;
    }
    return total;
}

double ownCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct CpuShares {
    double daemon = 0;
    double engine = 0;
    double bench = 0;
};

// The origin, the engine and the daemon of the bundle, in two namespaces of
// their own, for the whole run.
class EngineRig {
public:
    EngineRig()
    {
        for (const auto& [program, name] : {std::pair{m_ip, "ip (iproute2)"}, std::pair{m_openssl, "openssl"}})
            if (program.empty()) {
                m_problem = std::string(name) + " is needed (scripts/setup installs it)";
                return;
            }
        if (::geteuid() != 0) {
            m_problem = "needs root (network namespaces, nftables)";
            return;
        }
        for (const std::string& part : {kNode, kEngineScript, kDaemon})
            if (::access(part.c_str(), X_OK) != 0 && ::access(part.c_str(), R_OK) != 0) {
                m_problem = "the bundle has no " + part + " (build the project first)";
                return;
            }
        std::string pattern = (std::filesystem::temp_directory_path() / "ovelix-capture-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            m_problem = "no temporary folder";
            return;
        }
        m_folder = pattern;
        if (!makeSpaces() || !startOrigin() || !startEngine() || !startDaemon())
            return;
        m_originTrust = clientContext(m_folder / "origin.crt");
        m_engineTrust = clientContext(m_folder / "engine" / "ca.pem");
        if (!m_originTrust || !m_engineTrust)
            m_problem = "the authorities could not be read";
        else
            waitUntilCaptured();
    }

    ~EngineRig()
    {
        for (auto* process : {&m_daemon, &m_engine})
            if (*process) {
                (*process)->signal(SIGTERM);
                (*process)->wait(std::chrono::seconds(10));
                process->reset();
            }
        m_servers.clear();
        if (m_spaces) {
            run({m_ip, "netns", "del", kEngineClientSpace});
            run({m_ip, "netns", "del", kEngineOriginSpace});
        }
        std::error_code ignored;
        std::filesystem::remove_all("/etc/netns/" + kEngineClientSpace, ignored);
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, ignored);
    }

    const std::string& problem() const { return m_problem; }

    // One fetch of `size` bytes from the origin, captured or straight, over
    // HTTP or HTTPS (decrypted by the engine when captured): whether every
    // byte came.
    // What went wrong, or nothing.
    std::string fetch(bool tls, bool captured, std::size_t size)
    {
        const Fetched fetched = fetchPath(tls, captured, "/bulk/" + std::to_string(size));
        return fetched.problem.empty() && fetched.body != size ? "the body was " + std::to_string(fetched.body) + " bytes"
                                                              : fetched.problem;
    }

    // A new connection from a new process in the client's namespace: a
    // request head to the origin and the head of its answer.
    bool exchange(Path path) { return Exchange{path, kEngineProxyPort, false}.runIn(kEngineClientSpace); }

    CpuShares cpu() const
    {
        return {m_daemon ? treeCpuSeconds(m_daemon->pid()) : 0, m_engine ? treeCpuSeconds(m_engine->pid()) : 0,
                ownCpuSeconds()};
    }

private:
    bool fail(std::string problem)
    {
        m_problem = std::move(problem);
        return false;
    }

    bool makeSpaces()
    {
        // Names resolve inside the client's namespace through its own hosts
        // file, which `ip netns exec` puts in place of /etc/hosts; its name
        // server is the origin, where none answers, so no name ever leaves.
        std::filesystem::create_directories("/etc/netns/" + kEngineClientSpace);
        std::ofstream("/etc/netns/" + kEngineClientSpace + "/hosts")
            << "127.0.0.1 localhost\n198.18.0.2 " << kBulkHost << "\n";
        std::ofstream("/etc/netns/" + kEngineClientSpace + "/resolv.conf") << "nameserver 198.18.0.2\n";
        m_spaces = true;
        return joinSpaces(m_ip, kEngineClientSpace, kEngineOriginSpace, "e") || fail("the namespaces could not be set up");
    }

    bool startOrigin()
    {
        if (!run({m_openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-days", "1", "-subj", "/CN=" + kBulkHost, "-addext", "subjectAltName=DNS:" + kBulkHost, "-keyout",
                  m_folder / "origin.key", "-out", m_folder / "origin.crt"}))
            return fail("the origin's certificate could not be made");
        m_originContext.reset(SSL_CTX_new(TLS_server_method()));
        if (!m_originContext
            || SSL_CTX_use_certificate_chain_file(m_originContext.get(), (m_folder / "origin.crt").c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(m_originContext.get(), (m_folder / "origin.key").c_str(), SSL_FILETYPE_PEM) != 1)
            return fail("the origin's certificate could not be used");
        SSL_CTX* tls = m_originContext.get();
        inSpace(kEngineOriginSpace, [&] {
            const int plain = listenOn("198.18.0.2", 80);
            const int secure = listenOn("198.18.0.2", 443);
            if (plain >= 0)
                m_servers.push_back(std::make_unique<Server>(plain, [](int fd) { serveBulk(fd, nullptr); }));
            if (secure >= 0)
                m_servers.push_back(std::make_unique<Server>(secure, [tls](int fd) { serveBulk(fd, tls); }));
        });
        return m_servers.size() == 2 || fail("the origin could not listen");
    }

    bool startEngine()
    {
        // As the application starts it: the bundle's node and engine, a data
        // folder (where it makes its authority), its token and port; the
        // origin's authority is one the system would trust.
        const auto data = m_folder / "engine";
        std::filesystem::create_directories(data);
        m_engine = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{m_ip, "netns", "exec", kEngineClientSpace, kNode, kEngineScript},
            std::vector<std::string>{"OVELIX_DATA_DIR=" + data.string(), "OVELIX_TOKEN=" + kEngineToken,
                                     "OVELIX_PROXY_PORT=" + std::to_string(kEngineProxyPort),
                                     "HOME=" + m_folder.string(), "PATH=/usr/local/bin:/usr/bin:/bin",
                                     "NODE_EXTRA_CA_CERTS=" + (m_folder / "origin.crt").string()},
            true);
        const auto readyLine = m_engine->readLine(std::chrono::seconds(60));
        const auto ready = nlohmann::json::parse(readyLine.value_or(""), nullptr, false);
        if (!ready.is_object() || ready.value("event", "") != "ready")
            return fail("the engine did not start: " + readyLine.value_or("no ready event within 60 s"));
        m_controlPort = ready.value("controlPort", 0);
        const nlohmann::json configuration{{"enabled", true}, {"httpsFiltering", true}, {"lists", nlohmann::json::array()},
                                           {"userRules", "||ads.bench.test^\n"}};
        if (!control("PUT", "/config", configuration.dump()).is_object())
            return fail("the engine refused its configuration");
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (control("GET", "/state").value("updating", true)) {
            if (std::chrono::steady_clock::now() >= giveUp)
                return fail("the engine's rule set was not ready within 30 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    bool startDaemon()
    {
        const auto tunnel = m_folder / "tunnel";
        std::filesystem::create_directories(tunnel);
        std::ofstream(tunnel / "configuration.json")
            << R"({"description":"Ovelix","enabled":true,"providerBundleIdentifier":"com.ovelix.halvon.Proxy",)"
               R"("serverAddress":"Ovelix","providerConfiguration":{"enginePort":)"
            << kEngineProxyPort << "}}";
        m_daemon = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{m_ip, "netns", "exec", kEngineClientSpace, kDaemon, "--configuration",
                                     tunnel / "configuration.json", "--status", tunnel / "status.json"},
            std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::ifstream in(tunnel / "status.json");
            const auto status = nlohmann::json::parse(in, nullptr, false);
            if (status.is_object() && status.value("status", "") == "connected")
                return true;
            if (!m_daemon->running() || std::chrono::steady_clock::now() >= giveUp)
                return fail("the daemon did not connect: " + (status.is_object() ? status.dump() : "no status"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Until the daemon's probe has found the engine, flows pass uncaptured:
    // a captured fetch counts once the engine logged it.
    void waitUntilCaptured()
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int attempt = 0; std::chrono::steady_clock::now() < giveUp; ++attempt) {
            const std::string path = "/warm-up-" + std::to_string(attempt);
            fetchPath(false, true, path);
            for (const auto& entry : control("GET", "/log?after=0").value("entries", nlohmann::json::array()))
                if (entry.value("url", "").find(path) != std::string::npos) {
                    // The engine's authority alone is trusted: a decrypted
                    // connection is the only one that passes.
                    if (const auto tls = fetchPath(true, true, "/warm-up-tls"); !tls.problem.empty())
                        m_problem = "a captured HTTPS connection was not decrypted by the engine: " + tls.problem;
                    return;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        m_problem = "the daemon did not bring connections to the engine within 30 s";
    }

    // GET `path` over a new connection from the client's namespace; the
    // body's length.
    Fetched fetchPath(bool tls, bool captured, const std::string& path)
    {
        Fetched got{0, "the client's namespace could not be entered"};
        inSpace(kEngineClientSpace, [&] {
            const int fd = connectTo("198.18.0.2", tls ? 443 : 80, !captured);
            if (fd < 0) {
                got.problem = lastError("the connection failed");
                return;
            }
            bePatient(fd);
            SSL* session = nullptr;
            if (tls) {
                session = SSL_new(captured ? m_engineTrust.get() : m_originTrust.get());
                SSL_set_tlsext_host_name(session, kBulkHost.c_str());
                SSL_set1_host(session, kBulkHost.c_str());
                SSL_set_fd(session, fd);
                if (SSL_connect(session) != 1) {
                    char reason[256] = "closed";
                    if (const unsigned long error = ERR_get_error())
                        ERR_error_string_n(error, reason, sizeof reason);
                    got.problem = std::string("the TLS handshake failed: ") + reason;
                    ERR_clear_error();
                    SSL_free(session);
                    ::close(fd);
                    return;
                }
            }
            Stream stream(fd, session);
            got = fetchOver(stream, path);
        });
        return got;
    }

    // A request to the engine's control port; its JSON answer.
    nlohmann::json control(const std::string& method, const std::string& path, const std::string& body = {})
    {
        std::string answer;
        inSpace(kEngineClientSpace, [&] {
            const int fd = connectTo("127.0.0.1", m_controlPort, false);
            if (fd < 0)
                return;
            bePatient(fd);
            Stream stream(fd, nullptr);
            const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-ovelix-token: "
                + kEngineToken + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
                + "\r\nConnection: close\r\n\r\n" + body;
            if (!stream.write(request.data(), request.size()))
                return;
            char buffer[65536];
            for (ssize_t n; answer.size() < (16u << 20) && (n = stream.read(buffer, sizeof buffer)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(n));
        });
        const auto blank = answer.find("\r\n\r\n");
        return nlohmann::json::parse(blank == std::string::npos ? "" : answer.substr(blank + 4), nullptr, false);
    }

    std::string m_problem;
    std::string m_ip = findProgram("ip");
    std::string m_openssl = findProgram("openssl");
    std::filesystem::path m_folder;
    bool m_spaces = false;
    TlsContext m_originContext{nullptr, &SSL_CTX_free};
    TlsContext m_originTrust{nullptr, &SSL_CTX_free};
    TlsContext m_engineTrust{nullptr, &SSL_CTX_free};
    std::vector<std::unique_ptr<Server>> m_servers;
    std::unique_ptr<test::ChildProcess> m_engine;
    std::unique_ptr<test::ChildProcess> m_daemon;
    std::uint16_t m_controlPort = 0;
};

EngineRig& engineRig()
{
    static EngineRig instance;
    return instance;
}

void measure(benchmark::State& state, bool captured, bool splicingEngine)
{
    if (!rig().problem().empty()) {
        state.SkipWithError(rig().problem().c_str());
        return;
    }
    g_splicingEngine = splicingEngine;
    crowd().resize(0);
    for (auto _ : state) {
        if (!rig().copy(captured)) {
            state.SkipWithError("the connection lost bytes or failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

// New connections by the three paths in turn, among the crowd the argument
// sizes, so that each path sees the same load; the medians (a busy machine's
// pauses only reach the slowest), in microseconds. The benchmark's time is
// the captured connection's.
template <typename Rig>
void measureSetup(benchmark::State& state, Rig& rig)
{
    if (!rig.problem().empty()) {
        state.SkipWithError(rig.problem().c_str());
        return;
    }
    g_splicingEngine = false;
    crowd().resize(static_cast<std::size_t>(state.range(0)));
    static const std::pair<Path, const char*> kPaths[] = {
        {Path::direct, "direct_us"}, {Path::engineAlone, "engine_alone_us"}, {Path::captured, "captured_us"}};
    std::vector<double> times[3];
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!rig.exchange(kPaths[i].first)) {
                state.SkipWithError((std::string("the connection failed: ") + kPaths[i].second).c_str());
                return;
            }
            times[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        state.SetIterationTime(times[2].back());
    }
    for (int i = 0; i < 3; ++i) {
        std::nth_element(times[i].begin(), times[i].begin() + times[i].size() / 2, times[i].end());
        state.counters[kPaths[i].second] = times[i][times[i].size() / 2] * 1e6;
    }
    state.counters["processes"] = static_cast<double>(state.range(0));
}

void BM_CapturedConnection(benchmark::State& state)
{
    measure(state, true, false);
}
void BM_DirectConnection(benchmark::State& state)
{
    measure(state, false, false);
}
void BM_CapturedConnectionSplicingEngine(benchmark::State& state)
{
    measure(state, true, true);
}
void BM_NewConnection(benchmark::State& state)
{
    measureSetup(state, rig());
}
void BM_NewConnectionRealEngine(benchmark::State& state)
{
    measureSetup(state, engineRig());
}

// Fetches of 1 GiB through the real engine, each captured one beside a
// direct one just before it; the benchmark's time is the captured fetch's.
void measureThroughEngine(benchmark::State& state, bool tls)
{
    EngineRig& rig = engineRig();
    if (!rig.problem().empty()) {
        state.SkipWithError(rig.problem().c_str());
        return;
    }
    crowd().resize(0);
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    double direct = 0;
    double captured = 0;
    CpuShares used;
    double directCpu = 0;
    for (auto _ : state) {
        const double cpu0 = ownCpuSeconds();
        const auto t0 = Clock::now();
        if (const std::string problem = rig.fetch(tls, false, kBulkTransfer); !problem.empty()) {
            state.SkipWithError(("the direct fetch failed: " + problem).c_str());
            return;
        }
        direct += seconds(Clock::now() - t0);
        directCpu += ownCpuSeconds() - cpu0;
        const CpuShares before = rig.cpu();
        const auto t1 = Clock::now();
        if (const std::string problem = rig.fetch(tls, true, kBulkTransfer); !problem.empty()) {
            state.SkipWithError(("the captured fetch failed: " + problem).c_str());
            return;
        }
        const double took = seconds(Clock::now() - t1);
        const CpuShares after = rig.cpu();
        captured += took;
        state.SetIterationTime(took);
        used.daemon += after.daemon - before.daemon;
        used.engine += after.engine - before.engine;
        used.bench += after.bench - before.bench;
    }
    const double gibibytes = static_cast<double>(state.iterations()) * kBulkTransfer / (1u << 30);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkTransfer));
    state.counters["direct_s"] = direct;
    state.counters["captured_s"] = captured;
    state.counters["direct_cpu_s/GiB"] = directCpu / gibibytes;
    state.counters["daemon_cpu_s/GiB"] = used.daemon / gibibytes;
    state.counters["engine_cpu_s/GiB"] = used.engine / gibibytes;
    state.counters["bench_cpu_s/GiB"] = used.bench / gibibytes;
}

void BM_CapturedHttpRealEngine(benchmark::State& state)
{
    measureThroughEngine(state, false);
}
void BM_CapturedHttpsDecryptedRealEngine(benchmark::State& state)
{
    measureThroughEngine(state, true);
}

BENCHMARK(BM_CapturedConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CapturedConnectionSplicingEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NewConnection)->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_NewConnectionRealEngine)->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_CapturedHttpRealEngine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CapturedHttpsDecryptedRealEngine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            if (run.error_occurred) {
                m_failures.push_back(name + ": " + run.error_message);
                continue;
            }
            if (run.real_accumulated_time <= 0 || run.iterations == 0)
                continue;
            const bool real = name.find("RealEngine") != std::string::npos;
            const bool captured = name.find("Captured") != std::string::npos;
            if (name.find("NewConnection") != std::string::npos)
                m_setup[real].push_back(run.counters);
            else if (real)
                m_engine[name.find("Https") != std::string::npos] = {run.iterations, run.counters};
            else
                m_rate[name.find("Splicing") != std::string::npos][captured] =
                    static_cast<double>(run.iterations) * kTransfer / run.real_accumulated_time;
        }
    }

    // Whether every benchmark ran; what failed is named.
    bool summarise() const
    {
        const double direct = m_rate[0][0];
        if (direct > 0 && m_rate[0][1] > 0)
            std::printf("copying engine: captured %.0f MiB/s, direct %.0f MiB/s, captured/direct = %.2f\n",
                        m_rate[0][1] / (1 << 20), direct / (1 << 20), m_rate[0][1] / direct);
        if (direct > 0 && m_rate[1][1] > 0)
            std::printf("splicing engine: captured %.0f MiB/s, captured/direct = %.2f\n", m_rate[1][1] / (1 << 20),
                        m_rate[1][1] / direct);
        static const char* const kEngines[] = {"engine stand-in", "real engine"};
        for (int real = 0; real < 2; ++real)
            for (const auto& counters : m_setup[real]) {
                const double direct = counters.at("direct_us").value;
                const double alone = counters.at("engine_alone_us").value;
                const double captured = counters.at("captured_us").value;
                // The daemon's own share of a new connection: captured
                // against the same connection made to the engine by the
                // program itself.
                std::printf("new captured connection, time to first byte, %s, %.0f idle processes: median %.0f us, "
                            "through the engine alone %.0f us, direct %.0f us: %+.0f us over the engine alone "
                            "(goal <= +1000 us)\n",
                            kEngines[real], counters.at("processes").value, captured, alone, direct, captured - alone);
            }
        static const char* const kKinds[] = {"HTTP", "HTTPS decrypted"};
        static const char* const kGoals[] = {"0.5", "0.4"};
        for (int tls = 0; tls < 2; ++tls) {
            const auto& [iterations, counters] = m_engine[tls];
            if (iterations == 0)
                continue;
            const double bytes = static_cast<double>(iterations) * kBulkTransfer;
            const double direct = counters.at("direct_s").value;
            const double captured = counters.at("captured_s").value;
            std::printf("captured connection (transparent capture) through the engine, %zu MiB, %s: captured %.0f MiB/s, "
                        "direct %.0f MiB/s, captured/direct = %.2f (goal >= %s)\n",
                        kBulkTransfer >> 20, kKinds[tls], bytes / captured / (1 << 20), bytes / direct / (1 << 20),
                        direct / captured, kGoals[tls]);
            // What each part costs, which the machine's load does not
            // change as it changes the rates.
            const double daemon = counters.at("daemon_cpu_s/GiB").value;
            const double engine = counters.at("engine_cpu_s/GiB").value;
            const double ends = counters.at("bench_cpu_s/GiB").value;
            const double straight = counters.at("direct_cpu_s/GiB").value;
            std::printf("  CPU per GiB: captured: daemon %.2f s, engine and its helpers %.2f s, the bench's client and "
                        "origin %.2f s (wall %.2f s); direct: client and origin %.2f s (wall %.2f s); "
                        "captured/direct CPU = %.2f\n",
                        daemon, engine, ends, captured / (bytes / (1u << 30)), straight, direct / (bytes / (1u << 30)),
                        (daemon + engine + ends) / straight);
        }
        for (const std::string& failure : m_failures)
            std::printf("FAILED %s\n", failure.c_str());
        return m_failures.empty();
    }

private:
    struct EngineRun {
        benchmark::IterationCount iterations = 0;
        benchmark::UserCounters counters;
    };
    EngineRun m_engine[2]; // [HTTPS]
    std::vector<std::string> m_failures;
    double m_rate[2][2] = {}; // [splicing engine][captured]
    std::vector<benchmark::UserCounters> m_setup[2]; // [real engine]: by crowd size
};

// Bounds the whole run: past the deadline, the programs the bench started
// are stopped, its namespaces go and it exits with status 2.
class Watchdog {
public:
    explicit Watchdog(std::chrono::minutes limit)
        : m_thread([this, limit] {
            std::unique_lock lock(m_mutex);
            if (m_done.wait_for(lock, limit, [this] { return m_finished; }))
                return;
            std::fprintf(stderr, "capture bench: took longer than %d minutes, stopping\n", static_cast<int>(limit.count()));
            stopChildren();
            const std::string ip = findProgram("ip");
            for (const std::string& space : {kClientSpace, kOriginSpace, kEngineClientSpace, kEngineOriginSpace})
                run({ip, "netns", "del", space});
            std::error_code ignored;
            std::filesystem::remove_all("/etc/netns/" + kEngineClientSpace, ignored);
            ::_exit(2);
        })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    // The bench's own children (the engine, the daemon, the idle crowd):
    // asked to stop, then killed.
    static void stopChildren()
    {
        std::vector<pid_t> children;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            std::ifstream in(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(in)), {});
            const auto close = text.rfind(')');
            pid_t parent = 0;
            if (close != std::string::npos && std::sscanf(text.c_str() + close + 1, " %*c %d", &parent) == 1
                && parent == ::getpid())
                children.push_back(static_cast<pid_t>(std::stol(entry.path().filename())));
        }
        for (const pid_t child : children)
            ::kill(child, SIGTERM);
        for (int i = 0; i < 100 && !children.empty(); ++i) {
            std::erase_if(children, [](pid_t child) { return ::waitpid(child, nullptr, WNOHANG) == child; });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (const pid_t child : children)
            ::kill(child, SIGKILL);
    }

    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    Watchdog watchdog(std::chrono::minutes(15));
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    crowd().resize(0);
    return reporter.summarise() ? 0 : 1;
}
