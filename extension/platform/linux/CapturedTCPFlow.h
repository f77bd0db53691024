#pragma once

#include "extension/platform/linux/Asio.h"

#include "extension/platform/Flow.h"

#include <memory>

namespace ovelix {

// A connection that the capture rules brought to the daemon, as a flow. The
// bytes read to find its host name come first, then the socket's own. Every
// operation runs on the socket's strand, so calls may come from any thread;
// completions come on that strand.
class CapturedTCPFlow final : public TCPFlow, public std::enable_shared_from_this<CapturedTCPFlow> {
public:
    static constexpr std::size_t kReadSize = 64 * 1024;

    // `socket` must run on a strand of its own.
    CapturedTCPFlow(asio::ip::tcp::socket socket, Endpoint remote, FlowMetadata metadata, Bytes firstBytes);

    FlowMetadata metaData() const override { return m_metadata; }
    Endpoint remoteFlowEndpoint() const override { return m_remote; }
    void open(OpenCompletion completion) override;
    void closeRead(OptionalError error) override;
    void closeWrite(OptionalError error) override;
    void readData(ReadCompletion completion) override;
    void writeData(Bytes data, WriteCompletion completion) override;
    // With a connection of the daemon's own (AsioLoopbackConnection), the
    // bytes move socket to socket (CopyRelay) on the flow's strand.
    bool relayWith(const std::shared_ptr<LoopbackConnection>& connection, const Bytes& toFlow,
                   std::weak_ptr<void> owner, RelayCompletion ended) override;

    // The socket and the bytes not yet read from the flow, for a flow nobody
    // took (call on the strand, before any other operation).
    asio::ip::tcp::socket releaseSocket() { return std::move(m_socket); }
    Bytes releaseFirstBytes() { return std::move(m_firstBytes); }

    // Ends a connection so that the program sees it reset.
    static void abort(asio::ip::tcp::socket& socket);

private:
    void closeIfDone(); // on the strand

    asio::ip::tcp::socket m_socket;
    const Endpoint m_remote;
    const FlowMetadata m_metadata;

    // Touched on the strand only.
    Bytes m_firstBytes;
    bool m_readClosed = false;
    bool m_writeClosed = false;
};

} // namespace ovelix
