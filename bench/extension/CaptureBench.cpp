// Throughput of a captured connection against a direct one, in the same two
// network namespaces joined by a veth pair (198.18.0.1 and 198.18.0.2): an
// echo origin in one; in the other the daemon's netfilter capture, its
// provider, and a pass-through stand-in for the engine's CONNECT tunnel. The
// captured connection is a plain program's socket that the rules bring to the
// daemon; the direct one carries the daemon's own mark, which the rules let
// pass. The stand-in copies through its own memory as the engine does
// ("copying engine"), or splices in the kernel ("splicing engine"), which
// leaves only the daemon's and the kernel's share of the cost.
//
// The setup benchmarks time a new connection from connect() to its first
// answer, with a crowd of idle processes (each holding open files) beside it:
// finding a captured connection's program must not grow with the machine.
// A captured connection is set against the same connection made through the
// engine alone (a CONNECT the program sends itself), which leaves the
// daemon's share.
//
// The closing lines give the ratios. Needs root (run by hand):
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

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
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

std::string ipProgram()
{
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return {};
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
// program set to use the proxy would), or captured (the daemon brings it to
// the engine).
enum class Path { direct, engineAlone, captured };

// The program of a new connection: sends a request head and reads its echo.
struct Exchange {
    Path path;
    std::uint16_t enginePort;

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
            static const char connect[] = "CONNECT 198.18.0.2:80 HTTP/1.1\r\nHost: 198.18.0.2:80\r\n\r\n";
            sendAll(fd, connect, sizeof connect - 1);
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
        char echoed[sizeof request];
        std::size_t got = 0;
        for (ssize_t n; got < size && (n = ::recv(fd, echoed + got, sizeof echoed - got, 0)) > 0;)
            got += static_cast<std::size_t>(n);
        ::close(fd);
        return got == size && std::memcmp(echoed, request, size) == 0 ? 0 : 1;
    }
};

// The two namespaces, the origin, the engine's stand-in and the capturing
// daemon's parts, for the whole run.
class CaptureRig {
public:
    CaptureRig()
    {
        const std::string ip = ipProgram();
        if (::geteuid() != 0 || ip.empty()) {
            m_problem = "needs root and iproute2";
            return;
        }
        m_spaces = run({ip, "netns", "add", kClientSpace}) && run({ip, "netns", "add", kOriginSpace});
        if (!m_spaces
            || !(run({ip, "link", "add", "ovxbc" + kSuffix, "netns", kClientSpace, "type", "veth", "peer", "name",
                      "ovxbo" + kSuffix, "netns", kOriginSpace})
                 && run({ip, "-n", kClientSpace, "addr", "add", "198.18.0.1/30", "dev", "ovxbc" + kSuffix})
                 && run({ip, "-n", kOriginSpace, "addr", "add", "198.18.0.2/30", "dev", "ovxbo" + kSuffix})
                 && run({ip, "-n", kClientSpace, "link", "set", "lo", "up"})
                 && run({ip, "-n", kClientSpace, "link", "set", "ovxbc" + kSuffix, "up"})
                 && run({ip, "-n", kOriginSpace, "link", "set", "ovxbo" + kSuffix, "up"}))) {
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
            const std::string ip = ipProgram();
            run({ip, "netns", "del", kClientSpace});
            run({ip, "netns", "del", kOriginSpace});
        }
    }

    const std::string& problem() const { return m_problem; }

    // A new connection from a new process in the client's namespace (the
    // newest process, as a program just started is): a request head to the
    // origin and its echo back. The process shares the bench's memory (as
    // vfork does, the calling thread waits), so that starting it costs
    // little beside the connection.
    bool exchange(Path path)
    {
        bool ok = false;
        std::thread([&] {
            if (!enter(kClientSpace))
                return;
            Exchange exchange{path, m_enginePort};
            std::vector<char> stack(256 << 10);
            const pid_t child = ::clone(&Exchange::run, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                                        &exchange);
            int status = 0;
            ok = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }).join();
        return ok;
    }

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

void measure(benchmark::State& state, bool captured, bool splicingEngine)
{
    if (!rig().problem().empty()) {
        state.SkipWithError(rig().problem().c_str());
        return;
    }
    g_splicingEngine = splicingEngine;
    for (auto _ : state) {
        if (!rig().copy(captured)) {
            state.SkipWithError("the connection lost bytes or failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

void measureSetup(benchmark::State& state, Path path)
{
    if (!rig().problem().empty()) {
        state.SkipWithError(rig().problem().c_str());
        return;
    }
    g_splicingEngine = false;
    crowd().resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        if (!rig().exchange(path)) {
            state.SkipWithError("the connection failed");
            return;
        }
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
void BM_CapturedSetup(benchmark::State& state)
{
    measureSetup(state, Path::captured);
}
void BM_EngineAloneSetup(benchmark::State& state)
{
    measureSetup(state, Path::engineAlone);
}
void BM_DirectSetup(benchmark::State& state)
{
    measureSetup(state, Path::direct);
}

BENCHMARK(BM_CapturedConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CapturedConnectionSplicingEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CapturedSetup)->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_EngineAloneSetup)->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DirectSetup)->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.real_accumulated_time <= 0 || run.iterations == 0)
                continue;
            const std::string name = run.benchmark_name();
            const bool captured = name.find("Captured") != std::string::npos;
            if (name.find("Setup") != std::string::npos)
                m_setup[name.find("EngineAlone") != std::string::npos ? 2 : captured].push_back(
                    run.real_accumulated_time / static_cast<double>(run.iterations));
            else
                m_rate[name.find("Splicing") != std::string::npos][captured] =
                    static_cast<double>(run.iterations) * kTransfer / run.real_accumulated_time;
        }
    }

    void summarise() const
    {
        const double direct = m_rate[0][0];
        if (direct > 0 && m_rate[0][1] > 0)
            std::printf("copying engine: captured %.0f MiB/s, direct %.0f MiB/s, captured/direct = %.2f\n",
                        m_rate[0][1] / (1 << 20), direct / (1 << 20), m_rate[0][1] / direct);
        if (direct > 0 && m_rate[1][1] > 0)
            std::printf("splicing engine: captured %.0f MiB/s, captured/direct = %.2f\n", m_rate[1][1] / (1 << 20),
                        m_rate[1][1] / direct);
        static const char* const kNames[] = {"direct", "captured", "through the engine alone"};
        for (const int path : {1, 2, 0}) {
            const auto& times = m_setup[path];
            if (times.size() == 2)
                std::printf("%s setup: %.0f us alone, %.0f us among the crowd (x%.2f)\n", kNames[path],
                            times[0] * 1e6, times[1] * 1e6, times[1] / times[0]);
        }
        // The daemon's own share of a new connection: captured against the
        // same connection made to the engine by the program itself.
        const char* const kCrowds[] = {"no idle processes", "400 idle processes"};
        if (m_setup[1].size() == 2 && m_setup[2].size() == 2)
            for (int i = 0; i < 2; ++i)
                std::printf("new captured connection, time to first byte, %s: +%.0f us over the engine alone\n",
                            kCrowds[i], (m_setup[1][i] - m_setup[2][i]) * 1e6);
    }

private:
    double m_rate[2][2] = {}; // [splicing engine][captured]
    std::vector<double> m_setup[3]; // [direct, captured, engine alone]: seconds per connection, by crowd size
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    crowd().resize(0);
    reporter.summarise();
    return 0;
}
