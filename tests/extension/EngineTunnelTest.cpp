/*
 * Exercises the CONNECT exchange that opens a tunnel through a local engine, at three levels: the
 * request bytes, the parsing of the reply head, and the whole handshake over loopback sockets. The
 * first two levels feed tables of input to static functions. The handshake tests let a Reactor
 * connect to a ScriptedEngine whose script plays the far end on another thread. The test thread
 * drives services.queue, the queue given to the tunnel, until the completion has come or a time
 * limit has passed.
 */
#include "extension/EngineTunnel.h"
#include "extension/platform/fake/FakeProviderServices.h"
#include "tests/extension/Reactor.h"
#include "tests/extension/ScriptedEngine.h"

#include <gtest/gtest.h>

#include <optional>

namespace ovelix::test {
namespace {

using Reply = EngineTunnel::Reply;

// ---- the request ----

TEST(EngineTunnelRequest, NamesTheDestinationAndTheSourceApplication)
{
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string appPath;
        std::string expected;
    };
    // An IPv6 host gets brackets, so 2001:db8::1 with port 443 becomes [2001:db8::1]:443 and the
    // port stays apart from the last group. The host is otherwise kept as given, with its capitals
    // and trailing dot. An empty path, or one holding CR or LF, leaves out the whole
    // X-Ovelix-App-Path header instead of being shortened or escaped, while bytes above 127 go
    // through unchanged.
    const std::vector<Case> cases{
        {"example.com", 443, "/usr/bin/firefox",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nX-Ovelix-App-Path: /usr/bin/firefox\r\n\r\n"},
        {"93.184.216.34", 80, "org.example.tool",
         "CONNECT 93.184.216.34:80 HTTP/1.1\r\nHost: 93.184.216.34:80\r\nX-Ovelix-App-Path: org.example.tool\r\n\r\n"},
        {"2001:db8::1", 443, "/bin/app",
         "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nX-Ovelix-App-Path: /bin/app\r\n\r\n"},
        {"Example.COM.", 443, "", "CONNECT Example.COM.:443 HTTP/1.1\r\nHost: Example.COM.:443\r\n\r\n"},
        {"example.com", 443, "/tmp/evil\r\nX-Injected: 1",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
        {"example.com", 443, "/tmp/line\nbreak", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
        {"example.com", 443, "/tmp/carriage\rreturn",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
        {"example.com", 443, "/opt/caf\xc3\xa9 app",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nX-Ovelix-App-Path: /opt/caf\xc3\xa9 app\r\n\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(asText(EngineTunnel::connectRequest(c.host, c.port, c.appPath)), c.expected) << c.host << c.appPath;
    EXPECT_TRUE(containsLineBreak("a\nb"));
    EXPECT_TRUE(containsLineBreak("a\rb"));
    EXPECT_FALSE(containsLineBreak("a\tb"));
}

// ---- the reply ----

TEST(EngineTunnelReply, OnlyAnHttp1StatusOf200OpensTheTunnel)
{
    struct Case {
        std::string reply;
        Reply expected;
    };
    // The status has to be the exact token 200, so 2000 and 020 both fail, and the version has to
    // be HTTP/1.x in capitals. Leading spaces and one leading line break are tolerated, but a bare
    // blank line already counts as a complete head and fails. A tab does not separate version and
    // status. Without the full closing CRLF CRLF a good status line stays undecided, because more
    // bytes may still come.
    const std::vector<Case> cases{
        {"HTTP/1.1 200 Connection established\r\n\r\n", Reply::success},
        {"HTTP/1.0 200 OK\r\n\r\n", Reply::success},
        {"HTTP/1.1 200\r\n\r\n", Reply::success},
        {"HTTP/1.9 200 Whatever\r\nVia: engine\r\nX-Other: 1\r\n\r\n", Reply::success},
        {"   HTTP/1.1   200   OK\r\n\r\n", Reply::success},
        {"\r\nHTTP/1.1 200 OK\r\n\r\n", Reply::success},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", Reply::failure},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", Reply::failure},
        {"HTTP/1.1 2000 OK\r\n\r\n", Reply::failure},
        {"HTTP/1.1 020 OK\r\n\r\n", Reply::failure},
        {"HTTP/2 200\r\n\r\n", Reply::failure},
        {"HTTP/2.0 200 OK\r\n\r\n", Reply::failure},
        {"http/1.1 200 OK\r\n\r\n", Reply::failure},
        {"HTTP/1.1\r\n\r\n", Reply::failure},
        {"HTTP/1.1\t200 OK\r\n\r\n", Reply::failure},
        {"HTTP/1.1 200\nOK\r\n\r\n", Reply::failure},
        {"\r\n\r\n", Reply::failure},
        {"HTTP/1.1 200 OK\r\n", Reply::undecided},
        {"HTTP/1.1 200 OK\r\n\r", Reply::undecided},
        {"", Reply::undecided},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EngineTunnel::parseConnectResponse(toBytes(c.reply)), c.expected) << c.reply;
}

TEST(EngineTunnelReply, AHeadMayGrowTo8192BytesWithoutABlankLine)
{
    // The limit is inclusive: 8192 bytes can still wait for more, and one byte more is a failure.
    // This bounds what an engine that never finishes its head can make the tunnel collect.
    EXPECT_EQ(EngineTunnel::parseConnectResponse(Bytes(8192, 'a')), Reply::undecided);
    EXPECT_EQ(EngineTunnel::parseConnectResponse(Bytes(8193, 'a')), Reply::failure);

    // This head is 9032 bytes long (17 for the status line, 11 for the header name, 9000 of
    // padding, 4 to end it), well past 8192, and still parses.
    std::string longHead = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(9000, 'p') + "\r\n\r\n";
    EXPECT_EQ(EngineTunnel::parseConnectResponse(toBytes(longHead)), Reply::success)
        << "the limit holds only while no blank line has come";
}

TEST(EngineTunnelReply, ReportsWhereTheEnginesStreamBegins)
{
    std::size_t headLength = 0;
    // The head is 19 bytes, so headLength has to be 19, the index of the first "e" in "early
    // bytes". The second blank line belongs to the stream and must not be taken for the end of the
    // head.
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    ASSERT_EQ(EngineTunnel::parseConnectResponse(toBytes(head + "early bytes\r\n\r\nmore"), &headLength),
              Reply::success);
    EXPECT_EQ(headLength, head.size());
}

// ---- the handshake against an engine on 127.0.0.1 ----

class EngineTunnelHandshake : public ::testing::Test {
protected:
    // Declared before services and therefore destroyed after it, since the connection factory
    // stored there makes its connections from this reactor.
    Reactor reactor;
    fake::FakeProviderServices services;

    void SetUp() override
    {
        services.connectionFactory = [this](const std::string& host, std::uint16_t port) {
            return reactor.connect(host, port);
        };
    }

    // What the completion reported: whether the tunnel opened, and the bytes that followed the
    // reply's blank line.
    struct Outcome {
        bool ok = false;
        std::string rest;
    };

    // Runs a handshake to `port`; nothing when it never completes.
    std::optional<Outcome> handshake(std::uint16_t port, std::shared_ptr<EngineTunnel>* keep = nullptr)
    {
        // This reference keeps the tunnel alive while the queue runs; a tunnel that is released
        // early does not report at all.
        auto tunnel = std::make_shared<EngineTunnel>(services, port, services.queue);
        std::optional<Outcome> outcome;
        int calls = 0;
        tunnel->start("example.com", 443, "/usr/bin/app", [&](bool ok, Bytes rest) {
            ++calls;
            outcome = Outcome{ok, std::string(asText(rest))};
        });
        services.queue->runUntil([&] { return outcome.has_value(); });
        // Anything still under way (a cancel's own report) settles here.
        services.queue->runUntil([] { return false; }, std::chrono::milliseconds(50));
        // Zero calls is allowed here because the empty optional already tells the caller that
        // nothing came. A second call would be an error in every test that uses this helper.
        EXPECT_LE(calls, 1);
        if (keep)
            *keep = tunnel;
        return outcome;
    }
};

TEST_F(EngineTunnelHandshake, SendsTheRequestAndAcceptsAReplyArrivingByteByByte)
{
    ScriptedEngine engine([](EnginePeer& peer) {
        std::string head = peer.readHead();
        const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
        // Single bytes with pauses between them spread the head over many reads, so the tunnel has
        // to collect them and recognise a blank line whose four characters arrive apart.
        for (char c : reply) {
            peer.write(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        peer.readSome();
    });
    auto outcome = handshake(engine.port());
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->rest, "");
}

TEST_F(EngineTunnelHandshake, BytesBehindTheBlankLineAreTheEnginesFirstBytes)
{
    std::string request;
    // The script stores the request on the engine's thread and the test reads it on its own, so
    // both take this lock.
    std::mutex mutex;
    ScriptedEngine engine([&](EnginePeer& peer) {
        std::string head = peer.readHead();
        {
            std::lock_guard lock(mutex);
            request = head;
        }
        // The head and "hello" leave in one write and can arrive in one read. The surplus has to
        // reach the completion as rest, or the start of the engine's stream would be lost.
        peer.write("HTTP/1.0 200 OK\r\nProxy-Agent: test\r\n\r\nhello");
        peer.readSome();
    });
    auto outcome = handshake(engine.port());
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->rest, "hello");
    std::lock_guard lock(mutex);
    EXPECT_EQ(request, "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nX-Ovelix-App-Path: /usr/bin/app\r\n\r\n");
}

TEST_F(EngineTunnelHandshake, FailsOnRefusalsEarlyEndsAndOverlongHeads)
{
    struct Case {
        const char* name;
        ScriptedEngine::Script script;
    };
    // In each case the handshake has to complete with ok false, not hang. The second case sends a
    // good 200 line but no blank line: the parser is still undecided when the connection ends, and
    // it is the end that turns this into a failure.
    const std::vector<Case> cases{
        {"status 407", ScriptedEngine::accepting("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")},
        {"closed before the blank line",
         [](EnginePeer& peer) {
             peer.readHead();
             peer.write("HTTP/1.1 200 OK\r\n");
             peer.close();
         }},
        {"reset before any reply",
         [](EnginePeer& peer) {
             peer.readHead();
             peer.reset();
         }},
        {"8193 bytes without a blank line",
         [](EnginePeer& peer) {
             peer.readHead();
             peer.write(std::string(8193, 'x'));
             peer.readSome();
         }},
    };
    for (const Case& c : cases) {
        ScriptedEngine engine(c.script);
        auto outcome = handshake(engine.port());
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_FALSE(outcome->ok) << c.name;
    }
}

TEST_F(EngineTunnelHandshake, ExactlyTheLimitWithoutABlankLineKeepsWaiting)
{
    // Holds the script, and with it the connection, open. If the engine closed, the handshake
    // would fail for that reason and show nothing about the limit. It is declared before the
    // engine so that it outlives the script polling it.
    std::atomic<bool> release{false};
    ScriptedEngine engine([&](EnginePeer& peer) {
        peer.readHead();
        peer.write(std::string(8192, 'x'));
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto tunnel = std::make_shared<EngineTunnel>(services, engine.port(), services.queue);
    bool completed = false;
    tunnel->start("example.com", 443, "", [&](bool, Bytes) { completed = true; });
    // The condition is never true, so the queue runs for the full 300 ms, long enough for a wrong
    // completion to show up.
    services.queue->runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(completed);
    // The completion that follows the cancel shows that the tunnel was still waiting and had not
    // silently given up.
    tunnel->cancel();
    EXPECT_TRUE(services.queue->runUntil([&] { return completed; }));
    release = true;
}

TEST_F(EngineTunnelHandshake, ARefusedPortFailsAndCancelsTheConnection)
{
    // No connection comes about here, so there is no reply to parse, yet the caller still has to
    // be told of the failure.
    auto outcome = handshake(closedLoopbackPort());
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
}

TEST_F(EngineTunnelHandshake, CancelBeforeTheReplyFailsOnce)
{
    std::atomic<bool> release{false};
    ScriptedEngine engine([&](EnginePeer& peer) {
        peer.readHead();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto tunnel = std::make_shared<EngineTunnel>(services, engine.port(), services.queue);
    int calls = 0;
    // Starts as true so that the false checked at the end must have come from the completion.
    bool ok = true;
    tunnel->start("example.com", 443, "", [&](bool result, Bytes) {
        ++calls;
        ok = result;
    });
    // Waits until the engine has counted the connection, so that the cancel meets a handshake
    // already under way.
    services.queue->runUntil([&] { return engine.connectionCount() == 1; });
    tunnel->cancel();
    // A repeated cancel must not report again; the 50 ms run below gives a second report time to
    // arrive before calls is compared with 1.
    tunnel->cancel();
    EXPECT_TRUE(services.queue->runUntil([&] { return calls > 0; }));
    services.queue->runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(tunnel->isFinished());
    release = true;
}

TEST_F(EngineTunnelHandshake, AGoneTunnelNeverCompletes)
{
    ScriptedEngine engine(ScriptedEngine::accepting("HTTP/1.1 200 OK\r\n\r\n"));
    bool completed = false;
    {
        // The test's only reference ends with this scope, before the queue runs. The engine would
        // accept, so a completion would mean that pending work kept the tunnel alive. Whoever
        // starts a tunnel therefore has to hold it until it reports.
        auto tunnel = std::make_shared<EngineTunnel>(services, engine.port(), services.queue);
        tunnel->start("example.com", 443, "", [&](bool, Bytes) { completed = true; });
    }
    services.queue->runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(completed);
}

} // namespace
} // namespace ovelix::test
