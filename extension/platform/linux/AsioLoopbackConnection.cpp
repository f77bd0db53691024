#include "extension/platform/linux/AsioLoopbackConnection.h"

#include <cerrno>

namespace ovelix {

namespace {

PlatformError errorFrom(const asio::error_code& code)
{
    if (code == asio::error::operation_aborted)
        return PlatformError::posix(PlatformError::kOperationCanceled);
    if (code.category() == asio::system_category())
        return PlatformError::fromErrno(code.value());
    return PlatformError::other(code.category().name(), code.value(), code.message());
}

} // namespace

AsioLoopbackConnection::AsioLoopbackConnection(asio::io_context& context, std::string host, std::uint16_t port)
    : m_strand(asio::make_strand(context))
    , m_socket(m_strand)
    , m_host(std::move(host))
    , m_port(port)
{
}

void AsioLoopbackConnection::setStateHandler(StateHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_stateHandler = std::move(handler);
}

void AsioLoopbackConnection::start(std::shared_ptr<SerialQueue> queue)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_queue)
            return;
        m_queue = std::move(queue);
    }
    asio::post(m_strand, [self = shared_from_this()] { self->connect(); });
}

void AsioLoopbackConnection::connect()
{
    if (m_cancelled)
        return;
    deliverState(State::preparing, std::nullopt);
    asio::error_code parseError;
    const asio::ip::address address = asio::ip::make_address(m_host, parseError);
    if (parseError || !address.is_loopback()) {
        // Only this machine's loopback interface may be reached.
        deliverState(State::failed, PlatformError::fromErrno(EADDRNOTAVAIL));
        return;
    }
    m_socket.async_connect(asio::ip::tcp::endpoint(address, m_port),
                           [self = shared_from_this()](const asio::error_code& error) {
                               if (self->m_cancelled)
                                   return;
                               if (error == asio::error::connection_refused) {
                                   self->deliverState(State::waiting, errorFrom(error));
                               } else if (error) {
                                   self->deliverState(State::failed, errorFrom(error));
                               } else {
                                   asio::error_code ignored;
                                   self->m_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                                   self->deliverState(State::ready, std::nullopt);
                               }
                           });
}

void AsioLoopbackConnection::send(std::optional<Bytes> data, bool finalMessage, SendCompletion completion)
{
    asio::post(m_strand, [self = shared_from_this(), data = std::move(data), finalMessage,
                          completion = std::move(completion)]() mutable {
        self->m_sends.push_back({std::move(data), finalMessage, std::move(completion)});
        if (!self->m_writing)
            self->writeNext();
    });
}

void AsioLoopbackConnection::writeNext()
{
    if (m_sends.empty()) {
        m_writing = false;
        return;
    }
    m_writing = true;
    auto finish = [self = shared_from_this()](const asio::error_code& error) {
        PendingSend done = std::move(self->m_sends.front());
        self->m_sends.pop_front();
        asio::error_code result = error;
        if (!result && self->m_cancelled)
            result = asio::error::operation_aborted;
        if (!result && done.finalMessage)
            self->m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, result);
        if (done.completion) {
            OptionalError reported = result ? OptionalError(errorFrom(result)) : std::nullopt;
            self->deliver([completion = std::move(done.completion), reported] { completion(reported); });
        }
        self->writeNext();
    };
    PendingSend& next = m_sends.front();
    if (m_cancelled) {
        finish(asio::error::operation_aborted);
        return;
    }
    if (!next.data || next.data->empty()) {
        finish({});
        return;
    }
    asio::async_write(m_socket, asio::buffer(*next.data),
                      [finish](const asio::error_code& error, std::size_t) { finish(error); });
}

void AsioLoopbackConnection::receive(std::size_t minimumLength, std::size_t maximumLength,
                                     ReceiveCompletion completion)
{
    if (maximumLength == 0)
        maximumLength = 1;
    if (minimumLength == 0)
        minimumLength = 1;
    if (minimumLength > maximumLength)
        minimumLength = maximumLength;
    asio::post(m_strand, [self = shared_from_this(), minimumLength, maximumLength,
                          completion = std::move(completion)]() mutable {
        auto buffer = std::make_shared<Bytes>(maximumLength);
        auto done = [self, buffer, completion = std::move(completion)](const asio::error_code& error,
                                                                        std::size_t length) mutable {
            std::optional<Bytes> data;
            if (length > 0) {
                buffer->resize(length);
                data = std::move(*buffer);
            }
            bool isComplete = false;
            OptionalError reported;
            if (error == asio::error::eof)
                isComplete = true;
            else if (error)
                reported = errorFrom(error);
            self->deliver([completion = std::move(completion), data = std::move(data), isComplete, reported]() mutable {
                completion(std::move(data), isComplete, reported);
            });
        };
        if (self->m_cancelled) {
            done(asio::error::operation_aborted, 0);
            return;
        }
        asio::async_read(self->m_socket, asio::buffer(*buffer), asio::transfer_at_least(minimumLength),
                         std::move(done));
    });
}

void AsioLoopbackConnection::cancel()
{
    asio::post(m_strand, [self = shared_from_this()] {
        if (self->m_cancelled)
            return;
        self->m_cancelled = true;
        asio::error_code ignored;
        self->m_socket.close(ignored);
        bool started;
        {
            std::lock_guard lock(self->m_mutex);
            started = self->m_queue != nullptr;
            if (!started)
                self->m_stateHandler = nullptr;
        }
        if (started)
            self->deliverState(State::cancelled, std::nullopt);
    });
}

void AsioLoopbackConnection::releaseSocket(std::function<void(int)> done)
{
    asio::post(m_strand, [self = shared_from_this(), done = std::move(done)] {
        int fd = -1;
        if (!self->m_cancelled && !self->m_writing && self->m_sends.empty() && self->m_socket.is_open()) {
            asio::error_code error;
            fd = self->m_socket.release(error);
            if (error)
                fd = -1;
        }
        done(fd);
    });
}

void AsioLoopbackConnection::deliverState(State state, OptionalError error)
{
    deliver([self = shared_from_this(), state, error] {
        StateHandler handler;
        {
            std::lock_guard lock(self->m_mutex);
            handler = self->m_stateHandler;
            // After cancelled nothing more is reported; the handler often
            // holds the connection, so letting it go ends that cycle.
            if (state == State::cancelled)
                self->m_stateHandler = nullptr;
        }
        if (handler)
            handler(state, error);
    });
}

void AsioLoopbackConnection::deliver(std::function<void()> task)
{
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(m_mutex);
        queue = m_queue;
    }
    if (queue)
        queue->async(std::move(task));
}

} // namespace ovelix
