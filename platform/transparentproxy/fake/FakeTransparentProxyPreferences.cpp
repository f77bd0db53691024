#include "platform/transparentproxy/fake/FakeTransparentProxyPreferences.h"

#include <algorithm>

namespace ovelix {

void FakeTransparentProxyManager::saveToPreferences(Completion completion)
{
    ++saves;
    m_preferences.post([this, completion = std::move(completion)] {
        if (saveError) {
            completion(saveError);
            return;
        }
        m_saved = true;
        m_savedProtocol = m_protocol;
        m_preferences.noteSaved(this);
        completion(std::nullopt);
    });
}

void FakeTransparentProxyManager::loadFromPreferences(Completion completion)
{
    ++loads;
    m_preferences.post([this, completion = std::move(completion)] {
        if (loadError) {
            completion(loadError);
            return;
        }
        if (!m_saved) {
            completion(QStringLiteral("The configuration is not saved."));
            return;
        }
        m_protocol = m_savedProtocol;
        completion(std::nullopt);
    });
}

std::optional<QString> FakeTransparentProxyManager::startTunnel()
{
    ++starts;
    if (startError)
        return startError;
    setStatus(TunnelStatus::connecting);
    return std::nullopt;
}

void FakeTransparentProxyManager::stopTunnel()
{
    ++stops;
    if (m_status != TunnelStatus::disconnected)
        setStatus(TunnelStatus::disconnecting);
}

void FakeTransparentProxyManager::setStatus(TunnelStatus status)
{
    m_status = status;
    m_preferences.postStatusChange();
}

std::shared_ptr<TransparentProxyManager> FakeTransparentProxyPreferences::makeManager()
{
    auto manager = std::make_shared<FakeTransparentProxyManager>(*this);
    m_made.push_back(manager);
    return manager;
}

void FakeTransparentProxyPreferences::loadAllFromPreferences(LoadAllCompletion completion)
{
    ++loadAllCalls;
    post([this, completion = std::move(completion)] {
        if (loadAllError) {
            completion({}, loadAllError);
            return;
        }
        const auto& list = loadAllResult ? *loadAllResult : m_saved;
        completion({list.begin(), list.end()}, std::nullopt);
    });
}

void FakeTransparentProxyPreferences::deliver()
{
    while (!m_pending.empty()) {
        auto next = std::move(m_pending.front());
        m_pending.pop_front();
        next();
    }
}

void FakeTransparentProxyPreferences::noteSaved(FakeTransparentProxyManager* manager)
{
    const bool known = std::any_of(m_saved.begin(), m_saved.end(), [manager](const auto& m) { return m.get() == manager; });
    if (known)
        return;
    for (const auto& made : m_made) {
        if (made.get() == manager)
            m_saved.push_back(made);
    }
}

} // namespace ovelix
