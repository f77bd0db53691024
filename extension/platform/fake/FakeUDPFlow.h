#pragma once

#include "extension/platform/Flow.h"
#include "extension/platform/fake/FakeTCPFlow.h"

#include <mutex>
#include <vector>

namespace ovelix::fake {

// A scripted UDP flow: opens at once with the scripted result and records
// how its sides were closed.
class FakeUDPFlow final : public UDPFlow {
public:
    explicit FakeUDPFlow(FlowMetadata metadata = {}, OptionalError openError = std::nullopt)
        : m_metadata(std::move(metadata))
        , m_openError(std::move(openError))
    {
    }

    FlowMetadata metaData() const override { return m_metadata; }
    void open(OpenCompletion completion) override
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_openCount;
        }
        completion(m_openError);
    }
    void closeRead(OptionalError error) override
    {
        std::lock_guard lock(m_mutex);
        m_closeEvents.push_back({CloseEvent::Side::read, std::move(error)});
    }
    void closeWrite(OptionalError error) override
    {
        std::lock_guard lock(m_mutex);
        m_closeEvents.push_back({CloseEvent::Side::write, std::move(error)});
    }

    int openCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_openCount;
    }
    std::vector<CloseEvent> closeEvents() const
    {
        std::lock_guard lock(m_mutex);
        return m_closeEvents;
    }

private:
    FlowMetadata m_metadata;
    OptionalError m_openError;
    mutable std::mutex m_mutex;
    int m_openCount = 0;
    std::vector<CloseEvent> m_closeEvents;
};

} // namespace ovelix::fake
