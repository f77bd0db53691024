#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovelix::test {

// A small HTTP/1.1 server on 127.0.0.1 and a free port, for tests that need
// a real socket. Each connection gets one answer from the handler of its
// request path and is then closed. Handlers run on the connection's own
// thread and may stream, stall or close early.
class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string path; // with its query
        std::map<std::string, std::string> headers; // names lower-cased
    };

    // What a handler writes through.
    class Connection {
    public:
        // False once the peer is gone (or the server stops).
        bool send(std::string_view bytes);
        // Blocks until the server stops: a server that never answers.
        void stall();
        std::uint64_t sent() const { return m_sent; }

    private:
        friend class LoopbackHttpServer;
        Connection(int fd, LoopbackHttpServer& server) : m_fd(fd), m_server(server) {}
        int m_fd;
        LoopbackHttpServer& m_server;
        std::uint64_t m_sent = 0;
    };

    using Handler = std::function<void(const Request&, Connection&)>;

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Answers requests for `path` (query included); other paths get 404.
    void route(const std::string& path, Handler handler);
    // A complete answer with Content-Length and Connection: close.
    void serve(const std::string& path, std::string body, int status = 200,
               std::map<std::string, std::string> headers = {});

    std::uint16_t port() const { return m_port; }
    std::string url(const std::string& path) const;
    // The requests seen so far, in arrival order.
    std::vector<Request> requests() const;

    static std::string response(int status, std::string_view body, const std::map<std::string, std::string>& headers = {});

private:
    void acceptLoop();
    void handle(int fd);

    int m_listener = -1;
    int m_wake[2] = { -1, -1 };
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping { false };
    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    std::map<std::string, Handler> m_routes;
    std::vector<Request> m_requests;
    std::vector<std::thread> m_connections;
    std::thread m_acceptor;
};

} // namespace ovelix::test
