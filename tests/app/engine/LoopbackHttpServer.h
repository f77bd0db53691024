/*
 * Collects the bytes of each connection until a whole request is there, records it, and asks the
 * responder what to do. A response is sent and the connection closed; without one the socket joins
 * a list of held requests, which the by-hand methods work on from the oldest. Everything runs on
 * the event loop of the thread that created the server, so a test must let events run before it
 * looks at the results.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <optional>

namespace ovelix::test {

// A small HTTP/1.1 server on 127.0.0.1 at a random port that records every
// request and answers it as the test says: at once, later by hand, or never.
class LoopbackHttpServer : public QObject {
public:
    struct Request {
        QByteArray method;
        QByteArray target; // path with query
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };
    struct Response {
        int status = 200;
        QByteArray body;
    };
    // nullopt holds the request open (see respond()).
    using Responder = std::function<std::optional<Response>(const Request&)>;

    explicit LoopbackHttpServer(Responder responder = {}) : m_responder(std::move(responder))
    {
        // Port 0 lets the system choose a free port, which port() then reports.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Several connections may be waiting when the signal comes, so the queue is emptied
            // each time.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                ++m_connections;
                socket->setParent(this);
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            }
        });
    }

    void setResponder(Responder responder) { m_responder = std::move(responder); }
    quint16 port() const { return m_server.serverPort(); }
    int connections() const { return m_connections; }
    const QList<Request>& requests() const { return m_requests; }
    // Requests held open, oldest first; each can be answered by hand.
    int heldCount() const { return int(m_held.size()); }

    // Sends only the status line and headers of the oldest held request.
    void sendHeadersOfHeld(int status, qsizetype contentLength)
    {
        if (m_held.isEmpty() || !m_held.first())
            return;
        // The entry stays in the list, so body bytes can follow on the same connection. Flushing
        // sends them without waiting for the next turn of the event loop.
        m_held.first()->write(head(status, contentLength));
        m_held.first()->flush();
    }
    void sendBytesOfHeld(const QByteArray& bytes)
    {
        if (m_held.isEmpty() || !m_held.first())
            return;
        m_held.first()->write(bytes);
        m_held.first()->flush();
    }
    void respondToHeld(const Response& response)
    {
        if (m_held.isEmpty())
            return;
        // The entry is removed even if its socket is gone, so the next held request becomes the
        // oldest.
        QPointer<QTcpSocket> socket = m_held.takeFirst();
        if (socket)
            send(socket, response);
    }
    // Whether the client closed the oldest held connection.
    bool heldClosedByClient() const
    {
        // False for an empty list, so a wait on it cannot succeed before a request is held.
        return !m_held.isEmpty() && (!m_held.first() || m_held.first()->state() != QAbstractSocket::ConnectedState);
    }

    static QByteArray head(int status, qsizetype contentLength)
    {
        // Closing after each reply means one request per connection, which matches send().
        return "HTTP/1.1 " + QByteArray::number(status) + " Test\r\nContent-Length: "
            + QByteArray::number(contentLength) + "\r\nConnection: close\r\n\r\n";
    }

private:
    void readFrom(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        // The blank line ends the headers. Until it arrives, the bytes stay in the buffer for the
        // next read.
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        // Trimming removes the carriage return left by splitting at newlines, and value() gives an
        // empty array for a missing part.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        // A body may arrive in later reads. The headers are then parsed again from the kept
        // buffer, and nothing is recorded until the request is complete.
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        // Must come after the body is copied out, because buffer refers to the entry removed here.
        m_buffers.remove(socket);
        m_requests.append(request);
        const std::optional<Response> response = m_responder ? m_responder(request) : std::optional<Response>{};
        if (response)
            send(socket, *response);
        else
            m_held.append(socket);
    }

    static void send(QTcpSocket* socket, const Response& response)
    {
        socket->write(head(response.status, response.body.size()) + response.body);
        // Qt closes the connection only after the pending bytes have been written.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    Responder m_responder;
    int m_connections = 0;
    QList<Request> m_requests;
    QMap<QTcpSocket*, QByteArray> m_buffers;
    QList<QPointer<QTcpSocket>> m_held;
};

} // namespace ovelix::test
