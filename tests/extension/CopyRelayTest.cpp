/*
 * Runs the relay over real loopback TCP sockets and judges it by what the outer ends see: the
 * bytes, their order, the errno that ends each stream, and the reported outcome. The test keeps
 * the outer end of two connections and releases the inner descriptors to the relay, which from
 * then on owns them. Those outer ends use blocking calls, so the relay has to make progress on
 * another thread, and its outcome comes back through a promise. The last test takes the longer way
 * in, through a captured flow and a connection opened on the same reactor.
 */
#include "extension/platform/linux/CopyRelay.h"

#include "extension/platform/linux/AsioLoopbackConnection.h"
#include "extension/platform/linux/CapturedTCPFlow.h"
#include "extension/platform/fake/FakeConnection.h"
#include "extension/platform/fake/ManualQueue.h"
#include "tests/extension/Reactor.h"
#include "tests/support/HangLimit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace ovelix::test {
namespace {

using Ending = CopyRelay::Ending;
using Outcome = CopyRelay::Outcome;

// One end of a loopback TCP connection the test holds, with blocking
// helpers that give up at the hang limit so that no case hangs.
class End {
public:
    // Takes ownership of the descriptor. The default of -1 is an empty end, which lets a struct
    // declare its ends first and move real ones in later; the socket options then fail on it
    // without effect.
    explicit End(int fd = -1)
        : m_fd(fd)
    {
        // The division drops any remainder, so a limit count below 1000 would become zero, which
        // these socket options take to mean no time-out at all.
        timeval limit{kHangLimit.count() / 1000, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    End(End&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    End& operator=(End&& other) noexcept
    {
        // Whatever this end held before is closed first, or its descriptor would leak.
        close();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }
    ~End() { close(); }

    // False means an error or a time-out, possibly after part of the bytes went out.
    bool write(std::string_view bytes)
    {
        for (std::size_t sent = 0; sent < bytes.size();) {
            // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error return; without it SIGPIPE would end the whole
            // test program.
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything until the stream ends; `error` is the errno that ended it
    // (0 for an orderly end).
    std::string readToEnd(int* error = nullptr)
    {
        std::string all;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                all.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            // Bytes that came before an error are still returned. A receive time-out shows up here
            // as EAGAIN, so it cannot pass for an orderly end or for ECONNRESET.
            if (error)
                *error = n == 0 ? 0 : errno;
            return all;
        }
    }
    // Exactly `count` bytes, fewer when the stream ends first.
    std::string read(std::size_t count)
    {
        std::string bytes(count, '\0');
        std::size_t got = 0;
        for (ssize_t n; got < count && (n = ::recv(m_fd, bytes.data() + got, count - got, 0)) > 0;)
            got += static_cast<std::size_t>(n);
        bytes.resize(got);
        return bytes;
    }
    // Ends only the sending direction: the peer reads to its end while this side can still
    // receive.
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    void reset()
    {
        // Lingering for zero seconds makes close send a reset instead of an orderly end, so the
        // peer's next read fails with ECONNRESET.
        const linger abortive{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        close();
    }
    void close()
    {
        // The member becomes -1 as the descriptor is closed, so reset() followed by the destructor
        // never closes a number that the system may have given out again.
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }
    // The caller must close the descriptor from here on; this end becomes empty.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Two connected ends on 127.0.0.1.
std::pair<End, End> connectedPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one; getsockname then writes it into the
    // same address that the client connects to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The kernel completes the connection in the listener's backlog, so one thread can call
    // connect and then accept without blocking on itself.
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {End(client), End(server)};
}

std::string randomBytes(std::size_t size, unsigned seed)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// A program whose connection the relay carries to an engine: the test holds
// `program` and `engine`; the relay holds the two ends between them.
struct Carried {
    End program;
    End engine;
    // Shared with the relay's callback, so the promise outlives this struct if the relay ends
    // later. It must stay declared before the future, which is taken from it during
    // initialisation.
    std::shared_ptr<std::promise<Outcome>> outcome = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> ended = outcome->get_future();

    Carried(Reactor& reactor, Ending ending, std::string toFar = {}, std::string toNear = {},
            std::optional<std::weak_ptr<void>> owner = std::nullopt)
    {
        // These names hide the members of the same name, hence the explicit this-> below.
        auto [program, near] = connectedPair();
        auto [far, engine] = connectedPair();
        this->program = std::move(program);
        this->engine = std::move(engine);
        CopyRelay::Options options;
        options.ending = ending;
        options.toFar = toBytes(toFar);
        options.toNear = toBytes(toNear);
        // No owner and an owner that has gone are different cases: nullopt starts a relay tied to
        // nobody, an expired pointer one that must give up.
        options.owner = std::move(owner);
        options.ended = [promise = outcome](Outcome result) { promise->set_value(result); };
        // Without release(), the local ends would close both descriptors when this constructor
        // returns, under the running relay.
        CopyRelay::start(asio::make_strand(reactor.context()), near.release(), far.release(), std::move(options));
    }

    Outcome outcomeOrTimeout()
    {
        // Call this once for each relay: get() empties the future. A relay that never reports
        // yields -1 instead of hanging the test.
        if (ended.wait_for(kHangLimit) != std::future_status::ready)
            return static_cast<Outcome>(-1);
        return ended.get();
    }
};

const char* nameOf(Ending ending)
{
    return ending == Ending::halfCloses ? "halfCloses" : "farEndClosesBoth";
}

TEST(CopyRelay, LargeStreamsCrossBothWaysInOrderBehindTheBytesReadBefore)
{
    Reactor reactor;
    for (const Ending ending : {Ending::halfCloses, Ending::farEndClosesBoth}) {
        SCOPED_TRACE(nameOf(ending));
        Carried carried(reactor, ending, "client hello|", "engine rest|");
        // The two directions differ in size and seed, so swapped or mixed streams cannot compare
        // equal.
        const std::string up = randomBytes(6u << 20, 1);
        const std::string down = randomBytes(5u << 20, 2);

        // Both directions at once; the engine ends its side only once the
        // program's has ended, as a server answers a request.
        std::string engineGot;
        std::thread engine([&] {
            // Reading needs its own thread: if both sides only wrote, the socket buffers would
            // fill up and neither could go on.
            std::thread reader([&] { engineGot = carried.engine.readToEnd(); });
            carried.engine.write(down);
            reader.join();
            carried.engine.shutdownWrite();
        });
        std::thread program([&] {
            carried.program.write(up);
            carried.program.shutdownWrite();
        });
        const std::string programGot = carried.program.readToEnd();
        program.join();
        engine.join();

        // Compared inside EXPECT_TRUE so that a failure prints the size received, not megabytes of
        // random bytes.
        EXPECT_TRUE(engineGot == "client hello|" + up) << engineGot.size();
        EXPECT_TRUE(programGot == "engine rest|" + down) << programGot.size();
        EXPECT_EQ(carried.outcomeOrTimeout(), Outcome::closed);
    }
}

TEST(CopyRelay, EndsAndErrorsArePassedOnAsEachEndingSays)
{
    Reactor reactor;
    enum class Event { engineEndsFirst, programResets, engineResets };
    struct Case {
        Ending ending;
        Event event;
        // After the event: what the program reads to its end, with the
        // error that ended it, and what the engine then reads, with its error.
        std::string programReads;
        int programError;
        std::string engineReads;
        int engineError;
        Outcome outcome;
    };
    // Under halfCloses a reset on one side is expected as ECONNRESET on the other; under
    // farEndClosesBoth neither side sees one, and only the outcome tells a failed program from a
    // failed engine.
    const Case cases[] = {
        // The engine's end is only a half-close: the program may still send.
        {Ending::halfCloses, Event::engineEndsFirst, "bye", 0, "late", 0, Outcome::closed},
        // The engine's end closes the program's connection whole.
        {Ending::farEndClosesBoth, Event::engineEndsFirst, "bye", 0, "", 0, Outcome::closed},
        {Ending::halfCloses, Event::programResets, "", 0, "", ECONNRESET, Outcome::failed},
        // A failed program resets nothing on the engine's side.
        {Ending::farEndClosesBoth, Event::programResets, "", 0, "", 0, Outcome::failed},
        {Ending::halfCloses, Event::engineResets, "", ECONNRESET, "", 0, Outcome::failed},
        // An engine that fails ends the program's connection cleanly.
        {Ending::farEndClosesBoth, Event::engineResets, "", 0, "", 0, Outcome::closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.ending)) + " event " + std::to_string(static_cast<int>(c.event)));
        Carried carried(reactor, c.ending);
        std::string programReads;
        // No row expects -1, so a branch that forgot to record an error would fail the comparison.
        int programError = -1;
        std::string engineReads;
        int engineError = -1;
        switch (c.event) {
        case Event::engineEndsFirst:
            carried.engine.write("bye");
            carried.engine.shutdownWrite();
            // Reading to the end first proves that the engine's end has crossed the relay before
            // "late" is sent.
            programReads = carried.program.readToEnd(&programError);
            // Sent after the program saw the end; what reaches the engine
            // depends on the ending.
            carried.program.write("late");
            carried.program.shutdownWrite();
            engineReads = carried.engine.readToEnd(&engineError);
            break;
        case Event::programResets:
            carried.program.reset();
            engineReads = carried.engine.readToEnd(&engineError);
            // The program's socket is already closed and cannot be read, so its error is set to
            // the 0 that the table holds for this event.
            programError = 0;
            break;
        case Event::engineResets:
            carried.engine.reset();
            programReads = carried.program.readToEnd(&programError);
            engineError = 0;
            break;
        }
        EXPECT_EQ(programReads, c.programReads);
        EXPECT_EQ(programError, c.programError);
        EXPECT_EQ(engineReads, c.engineReads);
        EXPECT_EQ(engineError, c.engineError);
        EXPECT_EQ(carried.outcomeOrTimeout(), c.outcome);
    }
}

TEST(CopyRelay, ARelayWhoseOwnerHasGoneLetsBothConnectionsGo)
{
    Reactor reactor;
    auto owner = std::make_shared<int>(0);
    const std::weak_ptr<void> weak = owner;
    // The owner goes before the relay starts, so the pointer is already expired. Even the "hello"
    // waiting for the engine must not be delivered, and the engine sees an orderly end.
    owner.reset();
    Carried carried(reactor, Ending::farEndClosesBoth, "hello", {}, weak);
    carried.program.write("one");
    EXPECT_EQ(carried.outcomeOrTimeout(), Outcome::abandoned);
    int error = -1;
    EXPECT_EQ(carried.engine.readToEnd(&error), "");
    EXPECT_EQ(error, 0);
}

TEST(CopyRelay, ACapturedFlowIsRelayedOnlyWithTheDaemonsOwnConnection)
{
    Reactor reactor;
    auto queue = std::make_shared<fake::ManualQueue>();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    auto connection = reactor.connect("127.0.0.1", ntohs(address.sin_port));
    bool ready = false;
    connection->setStateHandler([&ready](LoopbackConnection::State state, OptionalError) {
        // Latched, so a later state change cannot clear it before the loop below looks.
        ready = ready || state == LoopbackConnection::State::ready;
    });
    connection->start(queue);
    ASSERT_TRUE(queue->runUntil([&] { return ready; }));
    End engine(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(listener);

    auto [program, near] = connectedPair();
    // The Asio socket takes over the released descriptor and closes it from now on.
    asio::ip::tcp::socket socket(asio::make_strand(reactor.context()), asio::ip::tcp::v4(), near.release());
    // The first bytes were read to find the host name.
    auto flow = std::make_shared<CapturedTCPFlow>(std::move(socket), Endpoint::name("example.com", 443),
                                                  FlowMetadata{}, toBytes("hello|"));
    auto owner = std::make_shared<int>(0);
    // Refusing another kind of connection must leave the flow usable, since the same flow is
    // relayed just below.
    EXPECT_FALSE(flow->relayWith(std::make_shared<fake::FakeConnection>("127.0.0.1", 1), {}, owner, nullptr));

    std::promise<TCPFlow::RelayOutcome> outcome;
    // "rest|" goes to the program ahead of what the engine sends, as "hello|" from the flow goes
    // ahead of "ping": the engine reads "hello|ping" and the program "rest|pong".
    ASSERT_TRUE(flow->relayWith(connection, toBytes("rest|"), owner,
                                [&outcome](TCPFlow::RelayOutcome result) { outcome.set_value(result); }));
    program.write("ping");
    program.shutdownWrite();
    EXPECT_EQ(engine.readToEnd(), "hello|ping");
    engine.write("pong");
    engine.shutdownWrite();
    EXPECT_EQ(program.readToEnd(), "rest|pong");
    auto ended = outcome.get_future();
    ASSERT_EQ(ended.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(ended.get(), TCPFlow::RelayOutcome::closed);
}

} // namespace
} // namespace ovelix::test
