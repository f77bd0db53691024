#include "extension/platform/linux/CopyRelay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ovelix {

namespace {

using Wait = asio::posix::stream_descriptor::wait_type;

// The relay's own writes take MSG_NOSIGNAL; a plain write elsewhere in the
// daemon (the guard's pipe) to a peer that has gone must fail too, with
// EPIPE, rather than end the daemon while it carries connections.
void ignoreBrokenPipes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
    });
}

bool makeNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

void resetOnClose(asio::posix::stream_descriptor& descriptor)
{
    const linger abortive{1, 0};
    ::setsockopt(descriptor.native_handle(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

} // namespace

void CopyRelay::start(const asio::any_io_executor& strand, int nearFd, int farFd, Options options)
{
    auto relay = std::make_shared<CopyRelay>(strand, nearFd, farFd, std::move(options));
    asio::dispatch(strand, [relay] { relay->begin(); });
}

CopyRelay::CopyRelay(const asio::any_io_executor& strand, int nearFd, int farFd, Options options)
    : m_strand(strand)
    , m_near(strand, nearFd)
    , m_far(strand, farFd)
    , m_options(std::move(options))
{
    m_toFar.from = &m_near;
    m_toFar.to = &m_far;
    m_toFar.pending = std::move(m_options.toFar);
    m_toNear.from = &m_far;
    m_toNear.to = &m_near;
    m_toNear.towardNear = true;
    m_toNear.pending = std::move(m_options.toNear);
}

void CopyRelay::begin()
{
    ignoreBrokenPipes();
    if (!makeNonBlocking(m_near.native_handle()) || !makeNonBlocking(m_far.native_handle())) {
        fail();
        return;
    }
    // Bytes go on as they come: a relay that held small pieces back for the
    // acknowledgement of earlier ones would add its own delay to each
    // exchange. Bulk transfers still go in large pieces.
    const int on = 1;
    ::setsockopt(m_near.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(m_far.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    run(m_toFar);
    run(m_toNear);
}

bool CopyRelay::abandoned()
{
    if (!m_options.owner || !m_options.owner->expired())
        return false;
    finish(Outcome::abandoned, false, false);
    return true;
}

void CopyRelay::run(Direction& direction)
{
    if (m_finished || direction.done || abandoned())
        return;
    // Each thread's relays take turns, so one buffer serves them all; what
    // a read leaves over is kept by its direction.
    thread_local const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadSize]);
    const int from = direction.from->native_handle();
    const int to = direction.to->native_handle();
    std::size_t moved = 0;
    while (moved < kBytesPerTurn) {
        if (direction.pendingAt < direction.pending.size()) {
            // Bytes that arrived before the relay began go first, then what
            // the other socket could not take.
            const ssize_t n = ::send(to, direction.pending.data() + direction.pendingAt,
                                     direction.pending.size() - direction.pendingAt, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (wouldBlock(errno))
                    waitFor(direction, *direction.to, Wait::wait_write);
                else
                    fail();
                return;
            }
            moved += static_cast<std::size_t>(n);
            if ((direction.pendingAt += static_cast<std::size_t>(n)) == direction.pending.size()) {
                direction.pending = Bytes();
                direction.pendingAt = 0;
            }
            continue;
        }
        if (direction.readEnded) {
            directionEnded(direction);
            return;
        }
        if (abandoned())
            return;
        const ssize_t n = ::recv(from, buffer.get(), kReadSize, MSG_DONTWAIT);
        if (n > 0) {
            ssize_t written = ::send(to, buffer.get(), static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written < 0) {
                if (errno != EINTR && !wouldBlock(errno)) {
                    fail();
                    return;
                }
                written = 0;
            }
            moved += static_cast<std::size_t>(written);
            if (written < n)
                direction.pending.assign(buffer.get() + written, buffer.get() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock(errno)) {
            waitFor(direction, *direction.from, Wait::wait_read);
            return;
        }
        readEnded(direction, n < 0);
        if (m_finished)
            return;
    }
    // Other connections on this thread get their turn; this one goes on.
    asio::post(m_strand, [self = shared_from_this(), &direction] { self->run(direction); });
}

void CopyRelay::waitFor(Direction& direction, asio::posix::stream_descriptor& descriptor, Wait type)
{
    descriptor.async_wait(type, [self = shared_from_this(), &direction](const asio::error_code& error) {
        if (error || self->m_finished)
            return;
        self->run(direction);
    });
}

void CopyRelay::readEnded(Direction& direction, bool failed)
{
    // The engine's stream counts as ended also when reading it fails; the
    // program's connection gets what came before, and a clean end.
    if (failed && !(m_options.ending == Ending::farEndClosesBoth && direction.towardNear)) {
        fail();
        return;
    }
    direction.readEnded = true;
}

void CopyRelay::directionEnded(Direction& direction)
{
    direction.done = true;
    ::shutdown(direction.to->native_handle(), SHUT_WR);
    const bool closesBoth = m_options.ending == Ending::farEndClosesBoth ? direction.towardNear
                                                                         : m_toFar.done && m_toNear.done;
    if (closesBoth)
        finish(Outcome::closed, false, false);
}

void CopyRelay::fail()
{
    finish(Outcome::failed, true, m_options.ending == Ending::halfCloses);
}

void CopyRelay::finish(Outcome outcome, bool resetNear, bool resetFar)
{
    if (m_finished)
        return;
    m_finished = true;
    if (resetNear)
        resetOnClose(m_near);
    if (resetFar)
        resetOnClose(m_far);
    asio::error_code ignored;
    m_near.close(ignored);
    m_far.close(ignored);
    if (auto ended = std::move(m_options.ended)) {
        m_options.ended = nullptr;
        ended(outcome);
    }
}

} // namespace ovelix
