#pragma once

#include "extension/platform/Flow.h"
#include "extension/platform/NetworkSettings.h"

#include <functional>
#include <memory>

namespace ovelix {

// Receives the flows a source captures. Returning false hands the flow back:
// the source then lets it go out directly, unfiltered.
class FlowSink {
public:
    virtual ~FlowSink() = default;
    virtual bool offerFlow(const std::shared_ptr<AppProxyFlow>& flow) = 0;
    virtual bool offerUDPFlow(const std::shared_ptr<UDPFlow>& flow, const Endpoint& initialRemoteEndpoint) = 0;
};

// Whatever supplies flows: a capture backend, or scripted flows in tests.
class FlowSource {
public:
    using ApplyCompletion = std::function<void(OptionalError)>;

    virtual ~FlowSource() = default;

    // Starts capturing what `settings` include and offering it to `sink`. The
    // completion comes once, on any thread; an error means nothing is captured.
    virtual void apply(const TransparentProxyNetworkSettings& settings, FlowSink& sink, ApplyCompletion completion) = 0;
    // Stops capturing and offering; flows already taken are not touched.
    virtual void stop() = 0;
};

} // namespace ovelix
