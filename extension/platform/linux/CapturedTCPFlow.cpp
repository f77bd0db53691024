#include "extension/platform/linux/CapturedTCPFlow.h"

#include "extension/platform/linux/AsioLoopbackConnection.h"
#include "extension/platform/linux/CopyRelay.h"

#include <unistd.h>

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

CapturedTCPFlow::CapturedTCPFlow(asio::ip::tcp::socket socket, Endpoint remote, FlowMetadata metadata,
                                 Bytes firstBytes)
    : m_socket(std::move(socket))
    , m_remote(std::move(remote))
    , m_metadata(std::move(metadata))
    , m_firstBytes(std::move(firstBytes))
{
}

void CapturedTCPFlow::abort(asio::ip::tcp::socket& socket)
{
    asio::error_code ignored;
    if (!socket.is_open())
        return;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

void CapturedTCPFlow::open(OpenCompletion completion)
{
    // The connection is already there; opening only hands it over.
    asio::post(m_socket.get_executor(), [completion = std::move(completion)] {
        if (completion)
            completion(std::nullopt);
    });
}

void CapturedTCPFlow::readData(ReadCompletion completion)
{
    asio::post(m_socket.get_executor(), [self = shared_from_this(), completion = std::move(completion)]() mutable {
        if (!self->m_firstBytes.empty()) {
            Bytes first = std::move(self->m_firstBytes);
            self->m_firstBytes.clear();
            completion(std::move(first), std::nullopt);
            return;
        }
        if (self->m_readClosed || !self->m_socket.is_open()) {
            completion(std::nullopt, std::nullopt);
            return;
        }
        auto buffer = std::make_shared<Bytes>(kReadSize);
        self->m_socket.async_read_some(
            asio::buffer(*buffer),
            [self, buffer, completion = std::move(completion)](const asio::error_code& error, std::size_t length) {
                if (length > 0) {
                    buffer->resize(length);
                    completion(std::move(*buffer), std::nullopt);
                } else if (!error || error == asio::error::eof) {
                    completion(std::nullopt, std::nullopt);
                } else {
                    completion(std::nullopt, errorFrom(error));
                }
            });
    });
}

void CapturedTCPFlow::writeData(Bytes data, WriteCompletion completion)
{
    asio::post(m_socket.get_executor(),
               [self = shared_from_this(), data = std::move(data), completion = std::move(completion)]() mutable {
                   auto owned = std::make_shared<Bytes>(std::move(data));
                   asio::async_write(self->m_socket, asio::buffer(*owned),
                                     [self, owned, completion = std::move(completion)](const asio::error_code& error,
                                                                                       std::size_t) {
                                         if (completion)
                                             completion(error ? OptionalError(errorFrom(error)) : std::nullopt);
                                     });
               });
}

bool CapturedTCPFlow::relayWith(const std::shared_ptr<LoopbackConnection>& connection, const Bytes& toFlow,
                                std::weak_ptr<void> owner, RelayCompletion ended)
{
    auto engine = std::dynamic_pointer_cast<AsioLoopbackConnection>(connection);
    if (!engine)
        return false;
    asio::post(m_socket.get_executor(), [self = shared_from_this(), engine = std::move(engine),
                                         toFlow, owner = std::move(owner),
                                         ended = std::move(ended)]() mutable {
        auto report = [&ended](RelayOutcome outcome) {
            if (ended)
                ended(outcome);
        };
        if (self->m_readClosed || self->m_writeClosed || !self->m_socket.is_open()) {
            // Closed already; the connection goes with the tunnel.
            report(RelayOutcome::failed);
            return;
        }
        const auto strand = self->m_socket.get_executor();
        asio::error_code error;
        const int flowFd = self->m_socket.release(error);
        if (flowFd < 0) {
            report(RelayOutcome::failed);
            return;
        }
        CopyRelay::Options options;
        options.ending = CopyRelay::Ending::farEndClosesBoth;
        options.toFar = std::move(self->m_firstBytes);
        self->m_firstBytes.clear();
        options.toNear = std::move(toFlow);
        options.owner = std::move(owner);
        options.ended = [ended](CopyRelay::Outcome outcome) {
            if (ended)
                ended(outcome == CopyRelay::Outcome::closed       ? RelayOutcome::closed
                          : outcome == CopyRelay::Outcome::failed ? RelayOutcome::failed
                                                                    : RelayOutcome::abandoned);
        };
        engine->releaseSocket([strand, flowFd, options = std::move(options)](int engineFd) mutable {
            if (engineFd < 0) {
                // The tunnel went while the relay was handed over: the
                // program's connection fails as a failed send would fail it.
                const linger abortive{1, 0};
                ::setsockopt(flowFd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                ::close(flowFd);
                if (options.ended)
                    options.ended(CopyRelay::Outcome::failed);
                return;
            }
            CopyRelay::start(strand, flowFd, engineFd, std::move(options));
        });
    });
    return true;
}

void CapturedTCPFlow::closeRead(OptionalError error)
{
    asio::post(m_socket.get_executor(), [self = shared_from_this(), failed = error.has_value()] {
        if (failed) {
            abort(self->m_socket);
            return;
        }
        self->m_readClosed = true;
        asio::error_code ignored;
        self->m_socket.shutdown(asio::socket_base::shutdown_receive, ignored);
        self->closeIfDone();
    });
}

void CapturedTCPFlow::closeWrite(OptionalError error)
{
    asio::post(m_socket.get_executor(), [self = shared_from_this(), failed = error.has_value()] {
        if (failed) {
            abort(self->m_socket);
            return;
        }
        self->m_writeClosed = true;
        asio::error_code ignored;
        self->m_socket.shutdown(asio::socket_base::shutdown_send, ignored);
        self->closeIfDone();
    });
}

void CapturedTCPFlow::closeIfDone()
{
    if (m_readClosed && m_writeClosed) {
        asio::error_code ignored;
        m_socket.close(ignored);
    }
}

} // namespace ovelix
