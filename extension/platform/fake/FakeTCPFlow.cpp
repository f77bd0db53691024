#include "extension/platform/fake/FakeTCPFlow.h"

namespace ovelix::fake {

FakeTCPFlow::FakeTCPFlow(Endpoint remote, FlowMetadata metadata)
    : m_remote(std::move(remote))
    , m_metadata(std::move(metadata))
{
}

void FakeTCPFlow::open(OpenCompletion completion)
{
    OptionalError error;
    {
        std::lock_guard lock(m_mutex);
        ++m_openCount;
        if (m_deferOpen) {
            m_pendingOpen = std::move(completion);
            return;
        }
        m_opened = !m_openError;
        error = m_openError;
    }
    completion(error);
}

void FakeTCPFlow::completeOpen(OptionalError error)
{
    OpenCompletion completion;
    {
        std::lock_guard lock(m_mutex);
        completion = std::move(m_pendingOpen);
        m_pendingOpen = nullptr;
        m_opened = !error;
    }
    if (completion)
        completion(error);
}

void FakeTCPFlow::closeRead(OptionalError error)
{
    ReadCompletion abandoned;
    {
        std::lock_guard lock(m_mutex);
        m_closeEvents.push_back({CloseEvent::Side::read, std::move(error)});
        // Nothing is read after the reader closed its side: a read still
        // waiting is let go, as the system lets go of a closed flow's reads,
        // so what it holds (often this flow) is released.
        abandoned = std::move(m_pendingRead);
        m_pendingRead = nullptr;
    }
}

void FakeTCPFlow::closeWrite(OptionalError error)
{
    std::lock_guard lock(m_mutex);
    m_closeEvents.push_back({CloseEvent::Side::write, std::move(error)});
}

void FakeTCPFlow::readData(ReadCompletion completion)
{
    ReadResult result;
    {
        std::lock_guard lock(m_mutex);
        if (m_readResults.empty()) {
            m_pendingRead = std::move(completion);
            return;
        }
        result = std::move(m_readResults.front());
        m_readResults.pop_front();
    }
    completion(std::move(result.data), std::move(result.error));
}

void FakeTCPFlow::deliver(ReadResult result)
{
    ReadCompletion completion;
    {
        std::lock_guard lock(m_mutex);
        if (!m_pendingRead) {
            m_readResults.push_back(std::move(result));
            return;
        }
        completion = std::move(m_pendingRead);
        m_pendingRead = nullptr;
    }
    completion(std::move(result.data), std::move(result.error));
}

void FakeTCPFlow::pushData(const std::string& text)
{
    deliver({toBytes(text), std::nullopt});
}

void FakeTCPFlow::pushEnd()
{
    deliver({std::nullopt, std::nullopt});
}

void FakeTCPFlow::pushReadError(const PlatformError& error)
{
    deliver({std::nullopt, error});
}

void FakeTCPFlow::failWrites(const PlatformError& error)
{
    std::lock_guard lock(m_mutex);
    m_writeError = error;
}

void FakeTCPFlow::writeData(Bytes data, WriteCompletion completion)
{
    OptionalError error;
    {
        std::lock_guard lock(m_mutex);
        error = m_writeError;
        if (!error)
            m_written.append(asText(data));
    }
    completion(error);
}

bool FakeTCPFlow::opened() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

int FakeTCPFlow::openCount() const
{
    std::lock_guard lock(m_mutex);
    return m_openCount;
}

std::string FakeTCPFlow::written() const
{
    std::lock_guard lock(m_mutex);
    return m_written;
}

std::vector<CloseEvent> FakeTCPFlow::closeEvents() const
{
    std::lock_guard lock(m_mutex);
    return m_closeEvents;
}

bool FakeTCPFlow::readClosed() const
{
    std::lock_guard lock(m_mutex);
    for (const auto& event : m_closeEvents)
        if (event.side == CloseEvent::Side::read)
            return true;
    return false;
}

bool FakeTCPFlow::writeClosed() const
{
    std::lock_guard lock(m_mutex);
    for (const auto& event : m_closeEvents)
        if (event.side == CloseEvent::Side::write)
            return true;
    return false;
}

bool FakeTCPFlow::readPending() const
{
    std::lock_guard lock(m_mutex);
    return m_pendingRead != nullptr;
}

} // namespace ovelix::fake
