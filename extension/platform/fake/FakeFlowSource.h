#pragma once

#include "extension/platform/FlowSource.h"

#include <mutex>
#include <optional>
#include <vector>

namespace ovelix::fake {

// A flow source driven by the test: it answers the settings as scripted
// (at once, or when the test says) and offers the flows the test hands it.
class FakeFlowSource final : public FlowSource {
public:
    void apply(const TransparentProxyNetworkSettings& settings, FlowSink& sink, ApplyCompletion completion) override
    {
        ApplyCompletion now;
        OptionalError error;
        {
            std::lock_guard lock(m_mutex);
            m_applied.push_back(settings);
            m_sink = &sink;
            if (m_deferred)
                m_pending = std::move(completion);
            else
                now = std::move(completion);
            error = m_applyError;
        }
        if (now)
            now(error);
    }
    void stop() override
    {
        std::lock_guard lock(m_mutex);
        ++m_stopCount;
        m_sink = nullptr;
    }

    void setApplyError(OptionalError error) { m_applyError = std::move(error); }
    void setDeferred(bool deferred) { m_deferred = deferred; }
    void completeApply(OptionalError error = std::nullopt)
    {
        ApplyCompletion completion;
        {
            std::lock_guard lock(m_mutex);
            completion = std::move(m_pending);
            m_pending = nullptr;
        }
        if (completion)
            completion(std::move(error));
    }

    // Offers a flow as a capture backend would; false when no sink takes it.
    bool offer(const std::shared_ptr<AppProxyFlow>& flow)
    {
        FlowSink* sink = currentSink();
        return sink && sink->offerFlow(flow);
    }
    bool offerUDP(const std::shared_ptr<UDPFlow>& flow, const Endpoint& remote)
    {
        FlowSink* sink = currentSink();
        return sink && sink->offerUDPFlow(flow, remote);
    }

    std::vector<TransparentProxyNetworkSettings> applied() const
    {
        std::lock_guard lock(m_mutex);
        return m_applied;
    }
    int stopCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_stopCount;
    }

private:
    FlowSink* currentSink()
    {
        std::lock_guard lock(m_mutex);
        return m_sink;
    }

    mutable std::mutex m_mutex;
    OptionalError m_applyError;
    bool m_deferred = false;
    ApplyCompletion m_pending;
    FlowSink* m_sink = nullptr;
    std::vector<TransparentProxyNetworkSettings> m_applied;
    int m_stopCount = 0;
};

} // namespace ovelix::fake
