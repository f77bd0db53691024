#pragma once

#include "extension/platform/linux/Asio.h"

#include "extension/platform/FlowSource.h"
#include "extension/platform/linux/ProcessIdentity.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ovelix {

// Captures this network namespace's outbound traffic with netfilter. Applying
// settings opens the daemon's listener on 127.0.0.1 (and ::1 on the same
// port) and installs the daemon's nftables table (CaptureTable): TCP to ports
// 80 and 443 is redirected to the listener, UDP to port 443 is refused while
// the engine answers (setRefuseQuic).
//
// Each redirected connection becomes a flow whose remote endpoint is the
// host name the client sends first (TLS server name, HTTP Host), else its
// original destination, and whose metadata names the process that opened it
// (found in the socket table). A flow the sink does not take is carried to
// its original destination by the daemon itself (DirectRelay), unfiltered.
//
// Applying fails, and nothing stays installed, when the table cannot be
// installed (no rights, no nftables): the error carries nftables' text.
// Stopping removes the table; a table that a dead daemon left is replaced at
// the next apply.
class NetfilterFlowSource final : public FlowSource {
public:
    static constexpr const char* kDomain = "ovelix.capture";
    static constexpr int kListenFailed = 1;
    static constexpr int kRulesRefused = 2;
    // How long a client may stay silent before its flow goes by its address.
    static constexpr std::chrono::milliseconds kFirstBytesWait{1000};

    // Told the table's handle after installing it, and none after removing
    // it, so that a guard can remove it should the daemon die.
    using TableHandler = std::function<void(std::optional<std::uint64_t> handle)>;

    explicit NetfilterFlowSource(asio::io_context& context, TableHandler tableHandler = {});
    ~NetfilterFlowSource() override;

    void apply(const TransparentProxyNetworkSettings& settings, FlowSink& sink, ApplyCompletion completion) override;
    void stop() override;

    // The listener's port while capturing, else 0.
    std::uint16_t listenerPort() const;

    // Connections of the process that listens on 127.0.0.1 at `port` (the
    // engine's proxy port) are never offered: they go out directly. The
    // provider recognises the engine by its bundle; this holds also for an
    // engine started from elsewhere, which would otherwise see its own
    // upstream connections come back to it without end.
    void setEnginePort(std::optional<std::uint16_t> port);

    // How flows' processes are named (FlowMetadata's signing identifier);
    // without it, by their executables' paths only.
    void setProcessIdentity(ProcessIdentity identity);

    // Refuses UDP to port 443 while capturing, or lets it pass. Capture starts
    // letting it pass: QUIC is refused only while the engine answers, so that
    // browsers fall back to TCP through it, and goes out unfiltered otherwise.
    void setRefuseQuic(bool refuse);

    struct State;

private:
    static constexpr std::size_t kLookupThreads = 2;

    asio::io_context& m_context;
    TableHandler m_tableHandler;
    std::unique_ptr<asio::thread_pool> m_lookups;
    std::shared_ptr<State> m_state;
};

} // namespace ovelix
