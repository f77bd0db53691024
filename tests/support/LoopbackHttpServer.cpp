/*
 * Accepts loopback connections on one thread and answers each on a thread of its own. A connection
 * thread reads the request head, records the request, looks up the handler for its path and lets
 * it write through a Connection. One mutex guards the routes, the recorded requests and the list
 * of threads, while an atomic flag tells every loop to stop. Blocking waits are cut into short
 * slices or can be woken, so the destructor can join all threads even when a peer or a handler is
 * stalled.
 */
#include "tests/support/LoopbackHttpServer.h"

#include "tests/support/HangLimit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace ovelix::test {

namespace {

// An unlisted status still gives a well-formed status line: 503 becomes "HTTP/1.1 503 Status".
const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

// Loops until all bytes are handed to the kernel, since one call may take only part: if 4 of 10 go
// out, the other 6 are tried next. Waiting at most 100 ms at a time lets a peer that does not read
// be abandoned when the server stops.
bool LoopbackHttpServer::Connection::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (m_server.m_stopping)
            return false;
        pollfd p { m_fd, POLLOUT, 0 };
        if (::poll(&p, 1, 100) <= 0)
            continue;
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end
        // the whole test process; this way it is an ordinary error.
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        m_sent += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void LoopbackHttpServer::Connection::stall()
{
    std::unique_lock lock(m_server.m_mutex);
    // The destructor sets the flag under this same mutex, so the change cannot slip in between the
    // check and the sleep and leave the handler waiting for good.
    m_server.m_stopped.wait(lock, [&] { return m_server.m_stopping.load(); });
}

LoopbackHttpServer::LoopbackHttpServer()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
    address.sin_port = 0;
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 64);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // If there is no pipe, the descriptors stay at -1, which poll ignores. The accept loop then
    // notices a stop when its one-second wait runs out.
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        m_wake[0] = m_wake[1] = -1;
    m_acceptor = std::thread([this] { acceptLoop(); });
}

// The order matters: set the flag, wake stalled handlers and the acceptor, then join the acceptor.
// Only after that is the thread list final, so no connection can be added behind the joins.
LoopbackHttpServer::~LoopbackHttpServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    if (m_wake[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const auto ignored = ::write(m_wake[1], &byte, 1);
    }
    m_acceptor.join();
    // The threads are moved out and joined without the lock, because connection threads need that
    // mutex themselves to finish.
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (std::thread& t : connections)
        t.join();
    ::close(m_listener);
    if (m_wake[0] >= 0) {
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
}

void LoopbackHttpServer::route(const std::string& path, Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_routes[path] = std::move(handler);
}

void LoopbackHttpServer::serve(const std::string& path, std::string body, int status,
                               std::map<std::string, std::string> headers)
{
    // The answer is built once and kept in the handler, so every request for the path gets the
    // same bytes.
    route(path, [answer = response(status, body, headers)](const Request&, Connection& c) { c.send(answer); });
}

std::string LoopbackHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::string LoopbackHttpServer::response(int status, std::string_view body,
                                         const std::map<std::string, std::string>& headers)
{
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    text += body;
    return text;
}

void LoopbackHttpServer::acceptLoop()
{
    while (!m_stopping) {
        pollfd fds[2] = { { m_listener, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        if (::poll(fds, 2, 1000) <= 0)
            continue;
        if (fds[1].revents)
            break;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        m_connections.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
}

void LoopbackHttpServer::handle(int fd)
{
    std::string head;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    // The head may come in several reads, so the blank line is searched for after each one. The
    // size is checked before a read, so the head can pass 65536 by up to 4095 bytes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (m_stopping || std::chrono::steady_clock::now() > deadline)
            return;
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const std::size_t space1 = first.find(' ');
    const std::size_t space2 = first.find(' ', space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos)
        return;
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the method is "GET" and the path is
    // the 6 characters from 4, "/a?b=1".
    request.method = first.substr(0, space1);
    request.path = first.substr(space1 + 1, space2 - space1 - 1);
    std::size_t at = lineEnd + 2;
    while (at < head.size()) {
        const std::size_t end = head.find("\r\n", at);
        // A line end found right at the start of a line is the blank line that closes the headers.
        if (end == std::string::npos || end == at)
            break;
        const std::string line = head.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Header names ignore case, so they are stored in lower case for lookup. If a header
            // is repeated, the last value wins.
            for (char& c : name)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
            request.headers[name] = valueStart == std::string::npos ? "" : line.substr(valueStart);
        }
        at = end + 2;
    }
    // The handler is copied under the lock but run outside it. A stalling handler takes the same
    // mutex, and a slow one would otherwise hold up every other connection.
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the lookup, so requests that end in a 404 are listed too.
        m_requests.push_back(request);
        const auto it = m_routes.find(request.path);
        if (it != m_routes.end())
            handler = it->second;
    }
    Connection connection(fd, *this);
    if (handler)
        handler(request, connection);
    else
        connection.send(response(404, "not found\n"));
    ::shutdown(fd, SHUT_WR);
}

} // namespace ovelix::test
