#include "extension/ProxyProvider.h"
#include "extension/platform/ProviderHost.h"
#include "extension/platform/fake/FakeFlowSource.h"
#include "extension/platform/fake/FakeTCPFlow.h"
#include "extension/platform/linux/LinuxProviderServices.h"
#include "tests/e2e/extension/ChildProcess.h"
#include "tests/extension/NetworkNamespace.h"
#include "tests/extension/Reactor.h"
#include "tests/extension/ScriptedEngine.h"
#include "tests/support/HangLimit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extension/platform/linux/Asio.h"

#include <filesystem>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace ovelix::test {
namespace {

const std::string kContents = OVELIX_CONTENTS_DIR;
const std::string kPage = "<html><body>Ovelix through the tunnel</body></html>";

// Each wait is for something the engine and the provider must do: only a
// hang reaches the limit.
bool waitFor(const std::function<bool()>& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A plain web server on 127.0.0.1 at port 80, so that a flow to it is one
// the provider takes. Made inside the test's own network namespace, where
// the port is always free and nothing else on the machine sees it.
class LocalWebServer {
public:
    static constexpr std::uint16_t kPort = 80;

    LocalWebServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(kPort);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_listener, 8) == 0) {
            m_port = kPort;
            m_thread = std::thread([this] { serve(); });
        } else {
            ::close(m_listener);
            m_listener = -1;
        }
    }
    ~LocalWebServer()
    {
        if (m_listener >= 0) {
            ::shutdown(m_listener, SHUT_RDWR);
            m_thread.join();
            for (auto& connection : m_connections)
                connection.join();
            ::close(m_listener);
        }
    }
    std::uint16_t port() const { return m_port; }
    std::string request()
    {
        std::lock_guard lock(m_mutex);
        return m_request;
    }

private:
    // Every connection is answered, each on a thread of its own, not just
    // the first one accepted: one that sends nothing must not keep the
    // engine's from being accepted.
    void serve()
    {
        for (;;) {
            int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            m_connections.emplace_back([this, fd] { answer(fd); });
        }
    }
    void answer(int fd)
    {
        EnginePeer peer(fd);
        std::string head = peer.readHead();
        if (!head.starts_with("GET /page "))
            return;
        {
            std::lock_guard lock(m_mutex);
            if (m_request.empty())
                m_request = head;
        }
        peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(kPage.size())
                   + "\r\nConnection: close\r\n\r\n" + kPage);
        peer.close();
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_connections; // added by m_thread only
    std::mutex m_mutex;
    std::string m_request;
};

// The engine's log through its control port.
nlohmann::json engineLog(std::uint16_t controlPort, const std::string& token)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(controlPort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    EnginePeer peer(fd);
    peer.write("GET /log?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nx-ovelix-token: " + token
               + "\r\nConnection: close\r\n\r\n");
    peer.readHead();
    return nlohmann::json::parse(peer.readToEnd(), nullptr, false);
}

// The engine, the provider and the web server run in a network namespace
// of the test's own: the web port is the namespace's, never the machine's.
class EngineRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(node) || !std::filesystem::exists(script))
            GTEST_SKIP() << "the engine stand-in is not in the bundle";
        if (::geteuid() != 0)
            GTEST_SKIP() << "a network namespace of the test's own needs root; CI runs this as root";
        space = std::make_unique<NetworkNamespace>("ovx-relay-" + std::to_string(::getpid()));
        ASSERT_TRUE(space->ok()) << "the test's network namespace could not be set up";
    }

    void readsALocalPageThroughTheEngine();

    const std::string node = kContents + "/Helpers/node";
    const std::string script = kContents + "/Resources/engine.cjs";
    std::unique_ptr<NetworkNamespace> space;
};

TEST_F(EngineRelay, AFlowReadsALocalPageThroughTheEngine)
{
    space->inside([this] { readsALocalPageThroughTheEngine(); });
}

void EngineRelay::readsALocalPageThroughTheEngine()
{
    LocalWebServer web;
    ASSERT_EQ(web.port(), LocalWebServer::kPort) << "port 80 in the test's own namespace could not be bound";

    // The engine, as the application runs it.
    const auto data = std::filesystem::temp_directory_path() / ("ovelix-e2e-engine-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data / "engine");
    const std::uint16_t proxyPort = closedLoopbackPort();
    ChildProcess engine({node, script},
                        {"OVELIX_DATA_DIR=" + (data / "engine").string(), "OVELIX_TOKEN=e2e-token",
                         "OVELIX_PROXY_PORT=" + std::to_string(proxyPort), "HOME=" + data.string(),
                         "PATH=/usr/local/bin:/usr/bin:/bin"},
                        true);
    ASSERT_GT(engine.pid(), 0);
    std::optional<nlohmann::json> ready;
    while (auto line = engine.readLine()) {
        auto event = nlohmann::json::parse(*line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "ready") {
            ready = event;
            break;
        }
        ASSERT_NE(event.value("event", ""), "failed") << *line;
    }
    ASSERT_TRUE(ready) << "the engine did not report ready";

    // The daemon's provider on the real reactor, fed by a scripted flow source.
    Reactor reactor;
    {
        LinuxProviderServices services(reactor.context());
        fake::FakeFlowSource source;
        auto provider = std::make_shared<ProxyProvider>(services);
        ProtocolConfiguration configuration;
        configuration.isTunnelProvider = true;
        configuration.providerBundleIdentifier = "com.ovelix.halvon.Proxy";
        configuration.providerConfiguration = nlohmann::json{{"enginePort", proxyPort}};
        ProviderHost host(provider, configuration, source, nullptr);
        host.start();
        ASSERT_TRUE(waitFor([&] { return provider->engineReachable(); })) << "the probe did not find the engine";

        // Name resolution is case-blind while the provider's local-host test
        // is exact, so this name reaches 127.0.0.1 through the tunnel.
        FlowMetadata metadata;
        metadata.sourceAppSigningIdentifier = "org.example.e2e";
        metadata.sourceAppAuditToken = FlowMetadata::auditTokenForPid(static_cast<std::uint32_t>(::getpid()));
        auto flow = std::make_shared<fake::FakeTCPFlow>(Endpoint::name("LOCALHOST", web.port()), metadata);
        ASSERT_TRUE(source.offer(flow));
        flow->pushData("GET /page HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");

        ASSERT_TRUE(waitFor([&] { return flow->closeEvents().size() >= 2; })) << flow->written();
        const std::string reply = flow->written();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        EXPECT_TRUE(reply.ends_with(kPage)) << reply;
        EXPECT_FALSE(flow->closeEvents()[0].error) << "the engine's end closes the flow cleanly";
        EXPECT_FALSE(flow->closeEvents()[1].error);
        EXPECT_TRUE(web.request().starts_with("GET /page HTTP/1.1\r\n")) << web.request();
        EXPECT_TRUE(provider->engineReachable());

        // The engine knows which program the tunnel carried.
        const nlohmann::json log = engineLog(ready->value("controlPort", 0), "e2e-token");
        ASSERT_TRUE(log.is_object()) << log.dump();
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        bool attributed = false;
        for (const auto& entry : log.value("entries", nlohmann::json::array()))
            attributed = attributed || entry.value("app", "") == self;
        EXPECT_TRUE(attributed) << log.dump();

        bool stopped = false;
        host.stop([&] { stopped = true; });
        EXPECT_TRUE(stopped);
    }
    std::filesystem::remove_all(data);
}

} // namespace
} // namespace ovelix::test
