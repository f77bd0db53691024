#include "extension/platform/fake/FakeConnection.h"

namespace ovelix::fake {

FakeConnection::FakeConnection(std::string host, std::uint16_t port)
    : m_host(std::move(host))
    , m_port(port)
{
}

void FakeConnection::setStateHandler(StateHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_stateHandler = std::move(handler);
}

void FakeConnection::start(std::shared_ptr<SerialQueue> queue)
{
    std::lock_guard lock(m_mutex);
    m_queue = std::move(queue);
}

void FakeConnection::post(std::function<void()> task)
{
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(m_mutex);
        queue = m_queue;
    }
    if (queue)
        queue->async(std::move(task));
}

void FakeConnection::send(std::optional<Bytes> data, bool finalMessage, SendCompletion completion)
{
    OptionalError error;
    {
        std::lock_guard lock(m_mutex);
        m_sent.push_back({std::move(data), finalMessage});
        error = m_sendError;
    }
    if (completion)
        post([completion, error] { completion(error); });
}

void FakeConnection::receive(std::size_t, std::size_t maximumLength, ReceiveCompletion completion)
{
    std::lock_guard lock(m_mutex);
    m_lastReceiveMaximum = maximumLength;
    m_receives.push_back(std::move(completion));
}

void FakeConnection::cancel()
{
    std::deque<ReceiveCompletion> receives;
    {
        std::lock_guard lock(m_mutex);
        ++m_cancelCount;
        if (m_cancelled)
            return;
        m_cancelled = true;
        receives.swap(m_receives);
        if (!m_queue)
            m_stateHandler = nullptr;
    }
    moveTo(State::cancelled);
    const PlatformError canceled = PlatformError::posix(PlatformError::kOperationCanceled);
    for (auto& completion : receives)
        post([completion, canceled] { completion(std::nullopt, false, canceled); });
}

void FakeConnection::moveTo(State state, OptionalError error)
{
    post([self = shared_from_this(), state, error] {
        StateHandler handler;
        {
            std::lock_guard lock(self->m_mutex);
            handler = self->m_stateHandler;
            if (state == State::cancelled)
                self->m_stateHandler = nullptr;
        }
        if (handler)
            handler(state, error);
    });
}

bool FakeConnection::answerReceive(std::optional<Bytes> data, bool isComplete, OptionalError error)
{
    ReceiveCompletion completion;
    {
        std::lock_guard lock(m_mutex);
        if (m_receives.empty())
            return false;
        completion = std::move(m_receives.front());
        m_receives.pop_front();
    }
    post([completion, data = std::move(data), isComplete, error] { completion(data, isComplete, error); });
    return true;
}

void FakeConnection::failSends(const PlatformError& error)
{
    std::lock_guard lock(m_mutex);
    m_sendError = error;
}

bool FakeConnection::started() const
{
    std::lock_guard lock(m_mutex);
    return m_queue != nullptr;
}

int FakeConnection::cancelCount() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelCount;
}

bool FakeConnection::hasStateHandler() const
{
    std::lock_guard lock(m_mutex);
    return m_stateHandler != nullptr;
}

std::vector<FakeConnection::Sent> FakeConnection::sent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

std::size_t FakeConnection::pendingReceives() const
{
    std::lock_guard lock(m_mutex);
    return m_receives.size();
}

std::size_t FakeConnection::lastReceiveMaximum() const
{
    std::lock_guard lock(m_mutex);
    return m_lastReceiveMaximum;
}

} // namespace ovelix::fake
