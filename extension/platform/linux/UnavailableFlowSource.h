#pragma once

#include "extension/platform/FlowSource.h"

namespace ovelix {

// The flow source of a machine where no capture backend is available yet:
// every request to capture is refused, so the provider's start fails cleanly.
class UnavailableFlowSource final : public FlowSource {
public:
    static constexpr const char* kDomain = "ovelix.capture";
    static constexpr int kUnavailable = 1;
    static constexpr const char* kDescription = "Transparent traffic capture is not available on this system";

    void apply(const TransparentProxyNetworkSettings& settings, FlowSink& sink, ApplyCompletion completion) override;
    void stop() override {}
};

} // namespace ovelix
