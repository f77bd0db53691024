#pragma once

#include "extension/platform/linux/Asio.h"

#include "extension/platform/Bytes.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace ovelix {

// Moves bytes between two connected stream sockets inside the kernel. Each
// direction splices from its source socket into a pipe of its own and from
// the pipe into the other socket, so the bytes never pass through the
// daemon's memory, and one wakeup moves as much as both sockets allow
// instead of one read buffer's worth. Back-pressure stays with the sockets:
// a direction reads again only once its pipe has been written out.
//
// The near socket is the program's connection, the far one what it is
// carried to (its destination or the engine). Both run on one strand.
class SpliceRelay final : public std::enable_shared_from_this<SpliceRelay> {
public:
    enum class Ending {
        // Each side's end is passed on as a half-close of the other; both
        // close once both directions have ended. Any error resets both.
        halfCloses,
        // The engine's way: the program's end half-closes the far side; the
        // far side's end, or an error reading it, closes the program's
        // connection cleanly after the last bytes and closes the far one.
        // Any other error resets the program's connection and closes the far one.
        farEndClosesBoth,
    };
    enum class Outcome { closed, failed, abandoned };

    struct Options {
        Ending ending = Ending::halfCloses;
        // Bytes that go out before anything spliced: already read from the
        // other side, or to be written ahead of it.
        Bytes toFar;
        Bytes toNear;
        // When set, the relay lets both sockets go (closing them, nothing
        // more) at its first wakeup after the owner has gone.
        std::optional<std::weak_ptr<void>> owner;
        // Called once, on the strand, when the relay ends.
        std::function<void(Outcome)> ended;
    };

    // Pipe space per direction: enough for a socket's worth of a fast
    // connection, so one splice takes what the socket holds.
    static constexpr int kPipeSize = 1 << 20;
    // A wakeup moves at most this much per direction before letting other
    // connections on the same thread have their turn.
    static constexpr std::size_t kBytesPerTurn = 8u << 20;

    // Takes both descriptors (connected stream sockets; they are made
    // non-blocking) and relays until the end. `strand` serialises the
    // relay's work; nothing else may use the descriptors afterwards.
    static void start(const asio::any_io_executor& strand, int nearFd, int farFd, Options options);

    SpliceRelay(const asio::any_io_executor& strand, int nearFd, int farFd, Options options);
    ~SpliceRelay();
    SpliceRelay(const SpliceRelay&) = delete;
    SpliceRelay& operator=(const SpliceRelay&) = delete;

private:
    struct Direction {
        asio::posix::stream_descriptor* from = nullptr;
        asio::posix::stream_descriptor* to = nullptr;
        bool towardNear = false;
        std::array<int, 2> pipe{-1, -1};
        std::size_t pipeSize = 0;
        std::size_t inPipe = 0;
        Bytes pending;
        std::size_t pendingAt = 0;
        bool readEnded = false;
        bool done = false;
    };

    void begin();
    void run(Direction& direction);
    void waitFor(Direction& direction, asio::posix::stream_descriptor& descriptor,
                 asio::posix::stream_descriptor::wait_type type);
    bool abandoned();
    void readEnded(Direction& direction, bool failed);
    void directionEnded(Direction& direction);
    void fail();
    void finish(Outcome outcome, bool resetNear, bool resetFar);

    asio::any_io_executor m_strand;
    asio::posix::stream_descriptor m_near;
    asio::posix::stream_descriptor m_far;
    Options m_options;
    Direction m_toFar;
    Direction m_toNear;
    bool m_finished = false;
};

} // namespace ovelix
