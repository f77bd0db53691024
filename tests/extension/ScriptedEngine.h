#pragma once

#include "tests/support/FreePort.h"
#include "tests/support/HangLimit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ovelix::test {

// One accepted connection of a ScriptedEngine, with blocking helpers. Reads
// give up at the hang limit so that a script never hangs a test.
class EnginePeer {
public:
    explicit EnginePeer(int fd)
        : m_fd(fd)
    {
        timeval limit{kHangLimit.count() / 1000, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~EnginePeer() { close(); }
    EnginePeer(const EnginePeer&) = delete;
    EnginePeer& operator=(const EnginePeer&) = delete;

    // Up to and including the first blank line; bytes behind it stay for read().
    std::string readHead()
    {
        for (;;) {
            if (auto at = m_buffer.find("\r\n\r\n"); at != std::string::npos) {
                std::string head = m_buffer.substr(0, at + 4);
                m_buffer.erase(0, at + 4);
                return head;
            }
            if (!fill())
                return std::exchange(m_buffer, {});
        }
    }
    // Whatever arrives next (empty at the end of the stream or on time-out).
    std::string readSome()
    {
        if (m_buffer.empty())
            fill();
        return std::exchange(m_buffer, {});
    }
    // Exactly `count` bytes, or fewer when the stream ends first.
    std::string readExactly(std::size_t count)
    {
        while (m_buffer.size() < count && fill()) {
        }
        std::string out = m_buffer.substr(0, count);
        m_buffer.erase(0, out.size());
        return out;
    }
    // Everything until the peer ends its sending direction.
    std::string readToEnd()
    {
        while (fill()) {
        }
        return std::exchange(m_buffer, {});
    }
    bool write(std::string_view bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    // Ends whatever read or write is waiting, from another thread.
    void interrupt()
    {
        std::lock_guard lock(m_fdMutex);
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
    }
    // Ends the connection with a reset instead of an orderly close.
    void reset()
    {
        linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }
    void close()
    {
        std::lock_guard lock(m_fdMutex);
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    bool fill()
    {
        char chunk[65536];
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::mutex m_fdMutex; // close() against interrupt()
    int m_fd;
    std::string m_buffer;
};

// A stand-in for the engine's proxy port on 127.0.0.1 (random port): each
// connection runs `script` on a thread of its own.
class ScriptedEngine {
public:
    using Script = std::function<void(EnginePeer&)>;

    explicit ScriptedEngine(Script script)
        : m_script(std::move(script))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 64);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    // A script still waiting to read is ended: a connection the program
    // keeps open without a word (a probe) would otherwise hold it until the
    // hang limit.
    ~ScriptedEngine()
    {
        stop();
        {
            std::lock_guard lock(m_mutex);
            m_ending = true;
            for (EnginePeer* peer : m_peers)
                peer->interrupt();
        }
        for (auto& thread : m_threads)
            thread.join();
    }

    // Stops accepting and closes the port; running scripts go on.
    void stop()
    {
        if (m_stopping.exchange(true))
            return;
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listener);
    }

    std::uint16_t port() const { return m_port; }
    int connectionCount() const { return m_connections.load(); }

    // The request heads scripts recorded with record().
    std::vector<std::string> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void record(std::string head)
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(head));
    }

    // Scripts for the usual cases.
    static Script accepting(std::string reply, std::function<void(EnginePeer&)> then = {})
    {
        return [reply = std::move(reply), then = std::move(then)](EnginePeer& peer) {
            peer.readHead();
            peer.write(reply);
            if (then)
                then(peer);
        };
    }

private:
    void acceptLoop()
    {
        for (;;) {
            int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0 || m_stopping) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            ++m_connections;
            std::lock_guard lock(m_mutex);
            m_threads.emplace_back([this, fd] {
                EnginePeer peer(fd);
                {
                    std::lock_guard lock(m_mutex);
                    if (m_ending)
                        peer.interrupt();
                    m_peers.push_back(&peer);
                }
                if (m_script)
                    m_script(peer);
                std::lock_guard lock(m_mutex);
                std::erase(m_peers, &peer);
            });
        }
    }

    Script m_script;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::vector<EnginePeer*> m_peers; // scripts running
    bool m_ending = false;            // under m_mutex
    std::vector<std::string> m_requests;
};

// A port on 127.0.0.1 that nothing listens on, and that no other program
// takes meanwhile (one the kernel had just handed out and taken back could
// be anyone's a moment later on a busy machine): see FreePort.h.
inline std::uint16_t closedLoopbackPort()
{
    return static_cast<std::uint16_t>(freePort());
}

} // namespace ovelix::test
