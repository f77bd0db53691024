#pragma once

#include "extension/platform/linux/Asio.h"

#include "extension/platform/Bytes.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace ovelix {

// Moves bytes between two connected stream sockets. Each direction reads
// from its source socket into one large buffer of the thread's (shared by
// every relay the thread runs) and writes that straight into the other
// socket, so one wakeup moves as much as both sockets allow. Splicing
// through a pipe instead cost more: the receiver of spliced bytes spends
// about twice the CPU per byte, and a captured download came out slower.
// Back-pressure stays with the sockets: what the other socket did not take
// is kept, and the direction reads again only once it has been written out.
//
// The near socket is the program's connection, the far one what it is
// carried to (its destination or the engine). Both run on one strand.
class CopyRelay final : public std::enable_shared_from_this<CopyRelay> {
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
        // Bytes that go out before anything relayed: already read from the
        // other side, or to be written ahead of it.
        Bytes toFar;
        Bytes toNear;
        // When set, the relay lets both sockets go (closing them, nothing
        // more) at its first wakeup after the owner has gone.
        std::optional<std::weak_ptr<void>> owner;
        // Called once, on the strand, when the relay ends.
        std::function<void(Outcome)> ended;
    };

    // What one read takes at most: about what a fast connection's socket
    // holds, so one read takes it all (smaller reads measured slower).
    static constexpr std::size_t kReadSize = 1u << 20;
    // A wakeup moves at most this much per direction before letting other
    // connections on the same thread have their turn.
    static constexpr std::size_t kBytesPerTurn = 8u << 20;

    // Takes both descriptors (connected stream sockets; they are made
    // non-blocking) and relays until the end. `strand` serialises the
    // relay's work; nothing else may use the descriptors afterwards.
    static void start(const asio::any_io_executor& strand, int nearFd, int farFd, Options options);

    CopyRelay(const asio::any_io_executor& strand, int nearFd, int farFd, Options options);
    CopyRelay(const CopyRelay&) = delete;
    CopyRelay& operator=(const CopyRelay&) = delete;

private:
    struct Direction {
        asio::posix::stream_descriptor* from = nullptr;
        asio::posix::stream_descriptor* to = nullptr;
        bool towardNear = false;
        // Read but not yet taken by the other socket.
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
