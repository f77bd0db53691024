#pragma once

#include "extension/platform/Bytes.h"
#include "extension/platform/Endpoint.h"
#include "extension/platform/LoopbackConnection.h"
#include "extension/platform/PlatformError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ovelix {

struct FlowMetadata {
    // The signing identifier of the program that opened the flow.
    std::string sourceAppSigningIdentifier;
    // The source process's token; bytes 20 to 23 hold its process id
    // (unsigned, little-endian). Absent when the source could not tell.
    std::optional<Bytes> sourceAppAuditToken;

    // A token of the usual 32 bytes that carries `pid` where readers look for it.
    static Bytes auditTokenForPid(std::uint32_t pid)
    {
        Bytes token(32, 0);
        for (int i = 0; i < 4; ++i)
            token[20 + i] = static_cast<std::uint8_t>((pid >> (8 * i)) & 0xff);
        return token;
    }
};

// One outbound flow offered to the provider. Completions come once each, on
// threads of the flow source's choosing.
class AppProxyFlow {
public:
    using OpenCompletion = std::function<void(OptionalError)>;

    virtual ~AppProxyFlow() = default;

    virtual FlowMetadata metaData() const = 0;
    // Takes the flow over; no local endpoint is asked for.
    virtual void open(OpenCompletion completion) = 0;
    virtual void closeRead(OptionalError error) = 0;
    virtual void closeWrite(OptionalError error) = 0;
};

class TCPFlow : public AppProxyFlow {
public:
    // Bytes absent or empty once the program's data has ended.
    using ReadCompletion = std::function<void(std::optional<Bytes>, OptionalError)>;
    using WriteCompletion = std::function<void(OptionalError)>;

    virtual Endpoint remoteFlowEndpoint() const = 0;
    virtual void readData(ReadCompletion completion) = 0;
    virtual void writeData(Bytes data, WriteCompletion completion) = 0;

    // How a relay the platform carries out by itself ended.
    enum class RelayOutcome { closed, failed, abandoned };
    using RelayCompletion = std::function<void(RelayOutcome)>;

    // Hands the rest of the flow to the platform, where it can move the bytes
    // between the flow and `connection` (started, ready, idle) by itself,
    // faster than piece by piece through the caller: `toFlow` is written to
    // the flow first; the flow's end half-closes the connection; the
    // connection's end, or an error reading it, closes the flow cleanly after
    // its last bytes; every other error resets the flow; either way the
    // connection is closed. Once `owner` has gone, the relay lets both go at
    // its next step. `ended` comes once, on a thread of the platform's.
    // False when the platform cannot: nothing was touched.
    virtual bool relayWith(const std::shared_ptr<LoopbackConnection>& connection, const Bytes& toFlow,
                           std::weak_ptr<void> owner, RelayCompletion ended)
    {
        (void)connection;
        (void)toFlow;
        (void)owner;
        (void)ended;
        return false;
    }
};

// A UDP flow; its first remote endpoint comes with the offer. The provider
// only ever refuses UDP flows, so it needs nothing beyond the common part.
class UDPFlow : public AppProxyFlow {
};

} // namespace ovelix
