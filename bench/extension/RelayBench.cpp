// Relay throughput: bytes from a flow, through ProxyProvider and its engine
// tunnel, to an echo server on 127.0.0.1 and back into the flow, compared
// with the same bytes copied over one direct loopback connection to the same
// server. The closing line gives the ratio of the two.

#include "extension/ProxyProvider.h"
#include "extension/platform/ProviderHost.h"
#include "extension/platform/linux/LinuxProviderServices.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "extension/platform/linux/Asio.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace ovelix;

constexpr std::size_t kTransfer = 64u << 20; // per iteration, each way
constexpr std::size_t kChunk = 64u << 10;

// Appends to `buffer` until `until` appears anywhere in it. The whole buffer is searched after
// each read, so a terminator split over two reads is still found. Bytes behind the terminator stay
// in `buffer`; the end of the stream or an error gives false.
bool readFully(int fd, std::string& buffer, std::string_view until)
{
    char chunk[4096];
    while (buffer.find(until) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

void sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return, where SIGPIPE would by default end the whole
        // benchmark.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Echoes every connection on 127.0.0.1; with `handshake`, a CONNECT head is
// first answered with 200 (connections that send nothing, such as probes,
// just end).
class EchoServer {
public:
    explicit EchoServer(bool handshake)
        : m_handshake(handshake)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 64);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, because the thread reads m_listener at once. Each connection gets a thread
        // of its own, so a slow or idle one does not hold up the next accept.
        m_acceptor = std::thread([this] {
            for (;;) {
                int fd = ::accept(m_listener, nullptr, nullptr);
                if (fd < 0)
                    return;
                std::thread([this, fd] { serve(fd); }).detach();
            }
        });
    }
    ~EchoServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        // The shutdown above makes the blocked accept fail, which ends the acceptor's loop;
        // without it this join would keep waiting. The descriptor is closed only after the join,
        // so accept cannot run on a reused number.
        m_acceptor.join();
        ::close(m_listener);
    }
    std::uint16_t port() const { return m_port; }

private:
    // Runs until the peer shuts down its sending side. recv then returns 0 after the last byte,
    // and what was read before has already gone through sendAll, so the closing shutdown puts the
    // end of the stream behind the echoed data.
    void serve(int fd)
    {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (m_handshake) {
            // The head is read and dropped, along with whatever arrived with it. A client
            // therefore has to wait for the 200 before it sends payload that should come back.
            std::string head;
            if (!readFully(fd, head, "\r\n\r\n")) {
                ::close(fd);
                return;
            }
            const std::string_view reply = "HTTP/1.1 200 Connection established\r\n\r\n";
            sendAll(fd, reply.data(), reply.size());
        }
        std::vector<char> buffer(kChunk);
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            sendAll(fd, buffer.data(), static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    bool m_handshake;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
};

// A flow that sends `total` bytes in pieces and counts what comes back.
class BenchFlow final : public TCPFlow {
public:
    // Keeps a reference to `piece`, not a copy, so the bytes must outlive the flow; piece() below
    // provides them from a static.
    BenchFlow(std::size_t total, const Bytes& piece)
        : m_total(total)
        , m_piece(piece)
    {
    }
    FlowMetadata metaData() const override { return {"org.example.bench", std::nullopt}; }
    Endpoint remoteFlowEndpoint() const override { return Endpoint::name("bench.example", 443); }
    void open(OpenCompletion completion) override { completion(std::nullopt); }
    // Two empty values mark the end of the data. With a total of 100,000 bytes and pieces of
    // 65,536, the calls deliver 65,536, then 34,464, then the end.
    void readData(ReadCompletion completion) override
    {
        if (m_sent >= m_total) {
            completion(std::nullopt, std::nullopt);
            return;
        }
        const std::size_t n = std::min(m_piece.size(), m_total - m_sent);
        m_sent += n;
        completion(Bytes(m_piece.begin(), m_piece.begin() + static_cast<std::ptrdiff_t>(n)), std::nullopt);
    }
    void writeData(Bytes data, WriteCompletion completion) override
    {
        m_received += data.size();
        completion(std::nullopt);
    }
    void closeRead(OptionalError error) override { closed(error); }
    void closeWrite(OptionalError error) override { closed(error); }

    std::future<bool> done() { return m_done.get_future(); }
    std::size_t received() const { return m_received.load(); }

private:
    void closed(const OptionalError& error)
    {
        // Both directions have to close before the result is known. The atomic count lets a single
        // call see 2, which matters because a second set_value would throw.
        if (++m_closes == 2)
            m_done.set_value(!error && m_received.load() == m_total);
    }

    std::size_t m_total;
    const Bytes& m_piece;
    std::size_t m_sent = 0;
    std::atomic<std::size_t> m_received{0};
    std::atomic<int> m_closes{0};
    std::promise<bool> m_done;
};

// The daemon's provider on the real reactor, with a flow source of our own.
class RelayRig : public FlowSource {
public:
    // The echo server takes the engine's place: it is built with the handshake on, and its port
    // goes to the provider as enginePort. The constructor returns only once the provider reports
    // the engine reachable, so this start-up stays outside the timed loop.
    RelayRig()
        : m_engine(true)
        , m_work(asio::make_work_guard(m_context))
        , m_services(m_context)
    {
        // The work guard keeps run() from returning while nothing is queued yet.
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_context.run(); });
        m_provider = std::make_shared<ProxyProvider>(m_services);
        ProtocolConfiguration configuration;
        configuration.isTunnelProvider = true;
        configuration.providerBundleIdentifier = "com.ovelix.halvon.Proxy";
        configuration.providerConfiguration = nlohmann::json{{"enginePort", m_engine.port()}};
        m_host = std::make_unique<ProviderHost>(m_provider, configuration, *this, nullptr);
        m_host->start();
        while (!m_provider->engineReachable())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RelayRig() override
    {
        // The order matters: host and provider go while the reactor threads still run, then the
        // guard is released and the context stopped, and the threads are joined before the context
        // they run on is destroyed.
        m_host->stop(nullptr);
        m_host.reset();
        m_provider.reset();
        m_work.reset();
        m_context.stop();
        for (auto& thread : m_threads)
            thread.join();
    }

    void apply(const TransparentProxyNetworkSettings&, FlowSink& sink, ApplyCompletion completion) override
    {
        m_sink = &sink;
        completion(std::nullopt);
    }
    void stop() override { m_sink = nullptr; }

    bool relay(std::size_t total, const Bytes& piece)
    {
        auto flow = std::make_shared<BenchFlow>(total, piece);
        auto done = flow->done();
        if (!m_sink || !m_sink->offerFlow(flow))
            return false;
        return done.get();
    }

private:
    EchoServer m_engine;
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    LinuxProviderServices m_services;
    std::vector<std::thread> m_threads;
    std::shared_ptr<ProxyProvider> m_provider;
    std::unique_ptr<ProviderHost> m_host;
    FlowSink* m_sink = nullptr;
};

bool directCopy(std::uint16_t port, std::size_t total, const Bytes& piece)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    // Writing needs its own thread. The server echoes as it reads, so with nobody receiving, the
    // socket buffers in both directions would fill up and both ends would block. The final
    // shutdown is what lets the server finish and the receive loop below end.
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < total) {
            const std::size_t n = std::min(piece.size(), total - sent);
            sendAll(fd, reinterpret_cast<const char*>(piece.data()), n);
            sent += n;
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::vector<char> buffer(kChunk);
    std::size_t received = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        received += static_cast<std::size_t>(n);
    }
    writer.join();
    ::close(fd);
    return received == total;
}

const Bytes& piece()
{
    static const Bytes bytes(kChunk, 0x5a);
    return bytes;
}

// Bytes per second. 0 means that no usable run was reported, and main then prints no ratio.
double g_relayRate = 0;
double g_directRate = 0;

void BM_RelayThroughTunnel(benchmark::State& state)
{
    RelayRig rig;
    for (auto _ : state) {
        if (!rig.relay(kTransfer, piece())) {
            state.SkipWithError("the relay lost bytes or failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

void BM_DirectLoopbackCopy(benchmark::State& state)
{
    EchoServer server(false);
    for (auto _ : state) {
        if (!directCopy(server.port(), kTransfer, piece())) {
            state.SkipWithError("the copy lost bytes");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

// Other threads do much of the work, so real time is measured instead of the CPU time of the
// calling thread.
BENCHMARK(BM_RelayThroughTunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps the two rates to print their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.real_accumulated_time <= 0)
                continue;
            // The accumulated time is in seconds over all iterations: 20 iterations in 2.5 s give
            // 20 * 64 MiB / 2.5 s = 512 MiB/s.
            const double rate = static_cast<double>(run.iterations) * kTransfer / run.real_accumulated_time;
            // The rate is assigned by a word in the benchmark function's name, so renaming those
            // functions can lose the ratio. If several runs match, the last one counts.
            if (run.benchmark_name().find("Relay") != std::string::npos)
                g_relayRate = rate;
            else if (run.benchmark_name().find("Direct") != std::string::npos)
                g_directRate = rate;
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (g_relayRate > 0 && g_directRate > 0)
        std::printf("relay %.0f MiB/s, direct %.0f MiB/s, relay/direct = %.2f\n", g_relayRate / (1 << 20),
                    g_directRate / (1 << 20), g_relayRate / g_directRate);
    return 0;
}
