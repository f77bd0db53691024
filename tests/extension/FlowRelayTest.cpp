/*
 * Runs a ProxyProvider under its ProviderHost and checks how bytes and endings pass between a
 * program's flow and a scripted engine. startWith builds engine, provider and host in that order
 * and waits until the engine counts as reachable; only then can a flow be offered and taken. A
 * test next pushes data or errors into the flow and drives the manual queue until the flow has
 * closed or the engine has seen enough. Engine scripts run on another thread and leave their
 * observations in a list guarded by a mutex.
 */
#include "extension/platform/linux/CapturedTCPFlow.h"
#include "tests/extension/ProviderFixture.h"
#include "tests/extension/Reactor.h"
#include "tests/extension/ScriptedEngine.h"
#include "tests/support/HangLimit.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

using namespace std::chrono_literals;
using ovelix::fake::CloseEvent;

namespace ovelix::test {
namespace {

const OptionalError kReset = PlatformError::posix(PlatformError::kConnectionReset);
// The two endings differ in order as well as in error: a failure closes read before write, a clean
// end closes write before read. The vectors are compared element by element, so swapping the two
// closes breaks the tests.
const std::vector<CloseEvent> kFailed{{CloseEvent::Side::read, kReset}, {CloseEvent::Side::write, kReset}};
const std::vector<CloseEvent> kClosed{{CloseEvent::Side::write, std::nullopt}, {CloseEvent::Side::read, std::nullopt}};
constexpr const char* kAccept = "HTTP/1.1 200 Connection established\r\n\r\n";

// The provider under its host, with real loopback connections to a scripted
// engine on 127.0.0.1 and scripted flows from the program's side.
class FlowRelay : public ::testing::Test {
protected:
    Reactor reactor; // first in, last out: sockets must go before it
    fake::FakeProviderServices services;
    fake::FakeFlowSource source;
    std::shared_ptr<ProxyProvider> provider;
    std::unique_ptr<ProviderHost> host;
    std::unique_ptr<ScriptedEngine> engine;
    std::mutex mutex;
    std::vector<std::string> seen; // what the engine saw, in order

    // The host stops first, then the engine goes, and settle lets the callbacks caused by both run
    // while the host and provider still exist. Tests that drop the host themselves leave it null
    // here.
    void TearDown() override
    {
        if (host)
            host->stop(nullptr);
        engine.reset();
        settle();
        host.reset();
    }

    void note(std::string what)
    {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
    }
    std::vector<std::string> engineSaw()
    {
        // Returns a copy, so the lock is not held while the test compares and the script can go on
        // adding notes.
        std::lock_guard lock(mutex);
        return seen;
    }

    // `script` runs for every tunnel after its request head was read; probe
    // connections, which send nothing, never reach it.
    void startWith(std::function<void(EnginePeer&)> script)
    {
        engine = std::make_unique<ScriptedEngine>([this, script](EnginePeer& peer) {
            const std::string head = peer.readHead();
            if (head.empty())
                return;
            note(head);
            script(peer);
        });
        services.connectionFactory = [this](const std::string& host, std::uint16_t port) {
            return reactor.connect(host, port);
        };
        provider = std::make_shared<ProxyProvider>(services);
        // The provider learns the engine's port from the configuration, which is why the engine
        // has to be listening before the host is made.
        host = std::make_unique<ProviderHost>(provider, tunnelConfiguration(nlohmann::json{{"enginePort", engine->port()}}),
                                              source, nullptr);
        host->start();
        // While the engine counts as unreachable, flows are passed by instead of taken, and the
        // check in offer would fail. A failed assertion here leaves only this helper, not the test
        // that called it.
        ASSERT_TRUE(queue().runUntil([&] { return provider->engineReachable(); }));
    }

    std::shared_ptr<fake::FakeTCPFlow> offer(const std::string& name = "example.com", std::uint16_t port = 443)
    {
        auto flow = std::make_shared<fake::FakeTCPFlow>(Endpoint::name(name, port),
                                                        metadataOf("org.example.browser", 4242));
        // Set before the flow is offered because the request names the program by this path:
        // process 4242 appears as /usr/bin/browser in the X-Ovelix-App-Path header.
        services.processPaths[4242] = "/usr/bin/browser";
        EXPECT_TRUE(source.offer(flow));
        return flow;
    }

    fake::ManualQueue& queue() { return *services.queue; }
    bool runUntil(const std::function<bool()>& done) { return queue().runUntil(done); }
    // The condition is never true, so this spends the whole 50 ms letting late work run.
    void settle() { queue().runUntil([] { return false; }, 50ms); }
    static bool ended(const fake::FakeTCPFlow& flow) { return flow.closeEvents().size() >= 2; }
    // When one pump ends the flow the other may close it once more.
    static std::vector<CloseEvent> firstTwo(const fake::FakeTCPFlow& flow)
    {
        auto events = flow.closeEvents();
        // Taking the smaller size keeps a list of one event at one; a plain resize to 2 would pad
        // it with an event that never happened.
        events.resize(std::min<std::size_t>(events.size(), 2));
        return events;
    }
};

TEST_F(FlowRelay, TheProgramClosingFirstStillGetsTheWholeReply)
{
    startWith([this](EnginePeer& peer) {
        peer.write(kAccept);
        note(peer.readExactly(4));
        // Returns once the relay has ended its sending side. The "pong" written afterwards reaches
        // the flow only if the program's end was passed on as a half-close and the other direction
        // stayed open.
        note(peer.readToEnd().empty() ? "end" : "more");
        // Only now, after our sending side has ended, does the engine answer.
        peer.write("pong");
        peer.close();
    });
    auto flow = offer();
    ASSERT_TRUE(runUntil([&] { return flow->readPending(); }));
    flow->pushData("ping");
    flow->pushEnd();

    ASSERT_TRUE(runUntil([&] { return ended(*flow); }));
    EXPECT_EQ(flow->written(), "pong");
    EXPECT_EQ(flow->closeEvents(), kClosed);
    const std::vector<std::string> expected{
        "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nX-Ovelix-App-Path: /usr/bin/browser\r\n\r\n",
        "ping", "end"};
    EXPECT_EQ(engineSaw(), expected);
    EXPECT_TRUE(provider->engineReachable());
}

// A connection the capture brought: the provider hands it to the platform,
// which moves the bytes in the kernel with the pumps' endings.
TEST_F(FlowRelay, ACapturedConnectionIsRelayedByThePlatformWithTheSameEndings)
{
    startWith([this](EnginePeer& peer) {
        // Bytes behind the reply's blank line belong to the flow.
        peer.write(std::string(kAccept) + "early|");
        note(peer.readToEnd());
        peer.write("pong");
        peer.close();
    });
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // A receive that gets nothing within the limit returns -1, which ends the loop in the program
    // thread, so the join below cannot wait forever.
    timeval limit{kHangLimit.count() / 1000, 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The capture's socket is TCP; a stream of the same shape stands in.
    asio::ip::tcp::socket socket(asio::make_strand(reactor.context()));
    // From here the asio socket owns pair[1] and closes it; only pair[0] is closed by hand.
    socket.assign(asio::ip::tcp::v4(), pair[1]);
    services.processPaths[4242] = "/usr/bin/browser";
    // "hello|" stands for bytes already taken from the connection before the flow was offered.
    // They have to go out ahead of what is still in the socket, so the engine reads "hello|ping".
    auto flow = std::make_shared<CapturedTCPFlow>(std::move(socket), Endpoint::name("example.com", 443),
                                                  metadataOf("org.example.browser", 4242), toBytes("hello|"));
    ASSERT_TRUE(source.offer(flow));
    // Data and end of data are both waiting in the socket before the queue runs, so the relay
    // finds the program already finished and must still bring back the reply.
    ASSERT_EQ(::send(pair[0], "ping", 4, MSG_NOSIGNAL), 4);
    ::shutdown(pair[0], SHUT_WR);

    std::atomic<bool> done{false};
    std::string received;
    // Receives on its own thread because the test thread is busy driving the queue. The string
    // needs no lock, as it is read only after the join.
    std::thread program([&] {
        char chunk[256];
        for (ssize_t n; (n = ::recv(pair[0], chunk, sizeof chunk, 0)) > 0;)
            received.append(chunk, static_cast<std::size_t>(n));
        done = true;
    });
    EXPECT_TRUE(runUntil([&] { return done.load(); }));
    program.join();
    ::close(pair[0]);
    EXPECT_EQ(received, "early|pong");
    const std::vector<std::string> expected{
        "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nX-Ovelix-App-Path: /usr/bin/browser\r\n\r\n",
        "hello|ping"};
    EXPECT_EQ(engineSaw(), expected);
}

TEST_F(FlowRelay, TheEngineClosingFirstDeliversItsLastBytesThenClosesCleanly)
{
    startWith([](EnginePeer& peer) {
        peer.write(std::string(kAccept) + "first");
        // The pause lets "first" arrive together with the reply head and "second" as a later read,
        // so both ways into the flow are covered. The program never ends its own data here; the
        // engine's end alone closes both sides.
        std::this_thread::sleep_for(20ms);
        peer.write("second");
        peer.close();
    });
    auto flow = offer();
    ASSERT_TRUE(runUntil([&] { return ended(*flow); }));
    EXPECT_EQ(flow->written(), "firstsecond");
    EXPECT_EQ(flow->closeEvents(), kClosed);
}

TEST_F(FlowRelay, ZeroBytesFromTheProgramEndItsData)
{
    startWith([this](EnginePeer& peer) {
        peer.write(kAccept);
        note(peer.readToEnd().empty() ? "end" : "more");
        peer.close();
    });
    auto flow = offer("example.com", 80);
    ASSERT_TRUE(runUntil([&] { return flow->readPending(); }));
    // An empty piece counts as the end of data, just like pushEnd, so the engine's side has to see
    // its stream end.
    flow->pushData("");
    ASSERT_TRUE(runUntil([&] { return ended(*flow); }));
    EXPECT_EQ(engineSaw().back(), "end");
    EXPECT_EQ(flow->closeEvents(), kClosed);
}

TEST_F(FlowRelay, ManyPiecesKeepTheirOrderBothWays)
{
    startWith([](EnginePeer& peer) {
        peer.write(kAccept);
        for (;;) {
            std::string piece = peer.readSome();
            if (piece.empty())
                break;
            peer.write(piece);
        }
        peer.close();
    });
    auto flow = offer();
    std::string sent;
    for (int i = 0; i < 64; ++i) {
        // Each piece is 16384 equal letters followed by its index. The letters repeat after 26
        // pieces, so the index is what tells piece 0 from piece 26 and exposes a swap. Together
        // the pieces make 1048694 bytes.
        std::string piece(16384, static_cast<char>('a' + i % 26));
        piece += std::to_string(i);
        sent += piece;
        flow->pushData(piece);
    }
    flow->pushEnd();
    ASSERT_TRUE(runUntil([&] { return ended(*flow); }));
    EXPECT_EQ(flow->written().size(), sent.size());
    // Compared as a plain condition because EXPECT_EQ would print both strings, each over a
    // megabyte, on a mismatch.
    EXPECT_TRUE(flow->written() == sent);
    EXPECT_EQ(flow->closeEvents(), kClosed);
}

TEST_F(FlowRelay, AnEngineRefusalFailsTheFlowAndLetsFlowsPassUntilTheNextProbe)
{
    startWith([](EnginePeer& peer) {
        peer.write("HTTP/1.1 403 Forbidden\r\n\r\n");
        peer.close();
    });
    auto flow = offer();
    ASSERT_TRUE(runUntil([&] { return ended(*flow); }));
    EXPECT_EQ(flow->closeEvents(), kFailed);
    // One refused tunnel is enough to mark the engine unreachable. From then on offer returns
    // false, meaning that the provider does not take the flow.
    EXPECT_FALSE(provider->engineReachable());
    EXPECT_FALSE(source.offer(tcpFlow(Endpoint::name("example.com", 443)))) << "passes unfiltered";

    // Moves the manual clock on so that the next probe falls due. The engine would still answer a
    // request with 403, but a probe sends none and succeeds by connecting, so the engine counts as
    // reachable again.
    queue().advance(4s);
    ASSERT_TRUE(runUntil([&] { return provider->engineReachable(); }));
    EXPECT_TRUE(source.offer(tcpFlow(Endpoint::name("example.com", 443))));
}

TEST_F(FlowRelay, AnEngineThatStoppedListeningFailsTheFlow)
{
    startWith([](EnginePeer& peer) { peer.write(kAccept); });
    // Stopped only after the provider has seen it reachable, so the flow is still taken and the
    // failure appears when the tunnel tries to connect.
    engine->stop();
    auto flow = offer();
    ASSERT_TRUE(runUntil([&] { return ended(*flow); }));
    EXPECT_EQ(flow->closeEvents(), kFailed);
    EXPECT_FALSE(provider->engineReachable());
}

TEST_F(FlowRelay, AReadErrorOnTheFlowResetsItAndDropsTheEngineConnection)
{
    startWith([this](EnginePeer& peer) {
        peer.write(kAccept);
        const auto giveUp = std::chrono::steady_clock::now() + 5s;
        // A failing write is how the script notices that its connection is gone; the time bound
        // keeps the thread from writing forever.
        while (std::chrono::steady_clock::now() < giveUp && peer.write(std::string(4096, 'x')))
            std::this_thread::sleep_for(1ms);
        note("dropped");
    });
    auto flow = offer();
    // Waits for engine bytes to arrive, so the read error strikes while the relay is running and
    // not during the handshake.
    ASSERT_TRUE(runUntil([&] { return !flow->written().empty(); }));
    flow->pushReadError(PlatformError::posix(PlatformError::kConnectionReset));
    ASSERT_TRUE(runUntil([&] { return ended(*flow); }));
    EXPECT_EQ(firstTwo(*flow), kFailed);
    ASSERT_TRUE(runUntil([&] { return engineSaw().back() == "dropped"; }));
    EXPECT_TRUE(provider->engineReachable()) << "a failing program says nothing about the engine";
}

TEST_F(FlowRelay, AWriteErrorOnTheFlowResetsIt)
{
    startWith([](EnginePeer& peer) {
        peer.write(std::string(kAccept) + "hello");
        peer.readSome();
    });
    auto flow = offer();
    // The write fails with 32, yet the close events expected below carry kReset: the relay does
    // not hand the flow's own error back to it.
    flow->failWrites(PlatformError::posix(32));
    ASSERT_TRUE(runUntil([&] { return ended(*flow); }));
    EXPECT_EQ(firstTwo(*flow), kFailed);
}

TEST_F(FlowRelay, AnErrorOnTheEngineConnectionClosesTheFlowWithoutError)
{
    startWith([this](EnginePeer& peer) {
        peer.write(kAccept);
        note(peer.readExactly(4));
        // A reset after the tunnel has opened counts as an ordinary end for the program, unlike a
        // refusal during the handshake, which closes the flow with kReset.
        peer.reset();
    });
    auto flow = offer();
    flow->pushData("ping");
    ASSERT_TRUE(runUntil([&] { return ended(*flow); }));
    EXPECT_EQ(firstTwo(*flow), kClosed);
}

TEST_F(FlowRelay, HostsThatWouldWriteTheirOwnRequestLinesAreNeverTunnelled)
{
    startWith([](EnginePeer& peer) { peer.write(kAccept); });
    // The NUL case gives its length, 12, because a string built from the bare literal would stop
    // at "nul". The empty host is refused in the same way as those with spaces or control
    // characters.
    const std::vector<std::string> hosts{"evil.example\r\nX-Injected: 1", "evil.example\nHost: other", "a b.example",
                                         "tab\t.example", std::string("nul\0.example", 12), "del\x7f.example", ""};
    for (const std::string& host : hosts) {
        // Such a flow is taken and then failed, not passed by. If one of these hosts marked the
        // engine unreachable, the offer in the next round would be refused.
        auto flow = offer(host);
        ASSERT_TRUE(runUntil([&] { return ended(*flow); }));
        EXPECT_EQ(flow->closeEvents(), kFailed);
        settle();
        EXPECT_TRUE(provider->engineReachable()) << "the engine is not at fault";
    }
    EXPECT_EQ(engineSaw().size(), 0u) << "no request reached the engine";
}

TEST_F(FlowRelay, AFailedOpenGivesTheTunnelUpWithoutClosingTheFlow)
{
    startWith([](EnginePeer& peer) { peer.write(kAccept); });
    auto flow = std::make_shared<fake::FakeTCPFlow>(Endpoint::name("example.com", 443), metadataOf("org.example.app"));
    // The offer still returns true, because the flow is taken before the result of its open is
    // known. A flow that never opened gets no close events, and no request goes to the engine.
    flow->setOpenResult(PlatformError::posix(PlatformError::kConnectionReset));
    EXPECT_TRUE(source.offer(flow));
    settle();
    EXPECT_TRUE(flow->closeEvents().empty());
    EXPECT_TRUE(engineSaw().empty());
}

TEST_F(FlowRelay, WithTheProviderGoneThePumpsStopWithoutClosingTheFlow)
{
    startWith([this](EnginePeer& peer) {
        peer.write(kAccept);
        note(peer.readExactly(4));
        peer.write("pong");
        note(peer.readToEnd().empty() ? "end" : "more");
    });
    auto flow = offer();
    ASSERT_TRUE(runUntil([&] { return flow->readPending() && engineSaw().size() == 1; }));
    std::weak_ptr<ProxyProvider> gone = provider;
    host.reset();
    provider.reset();
    // Proves that neither the pumps nor a pending read holds a strong reference to the provider.
    ASSERT_TRUE(gone.expired());

    // Completes the read that was outstanding when the provider went. That piece is still sent and
    // the engine's answer still delivered; after that the pumps stop and release the tunnel, which
    // the engine sees as its third note, after the request and "ping".
    flow->pushData("ping");
    ASSERT_TRUE(runUntil([&] { return flow->written() == "pong"; }));
    ASSERT_TRUE(runUntil([&] { return engineSaw().size() == 3; })) << "the tunnel went when its pumps did";
    EXPECT_EQ(engineSaw()[1], "ping");
    EXPECT_FALSE(flow->readPending()) << "no further read after the send";
    EXPECT_TRUE(flow->closeEvents().empty());
}

TEST_F(FlowRelay, WithTheProviderGoneAtTheOpenTheTunnelIsGivenUp)
{
    startWith([](EnginePeer& peer) { peer.write(kAccept); });
    auto flow = std::make_shared<fake::FakeTCPFlow>(Endpoint::name("example.com", 443), metadataOf("org.example.app"));
    // Holds the open back so that the provider can be released in between; completeOpen then runs
    // into a provider that no longer exists.
    flow->setDeferredOpen(true);
    EXPECT_TRUE(source.offer(flow));
    host.reset();
    provider.reset();
    flow->completeOpen();
    settle();
    EXPECT_TRUE(flow->closeEvents().empty());
    EXPECT_TRUE(engineSaw().empty());
}

} // namespace
} // namespace ovelix::test
