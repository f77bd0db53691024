#pragma once

#include "platform/transparentproxy/Interface.h"

#include <deque>

namespace ovelix {

class FakeTransparentProxyPreferences;

// A configuration the test scripts: each operation's error is set beforehand,
// the tunnel status is set by hand, and every call is counted.
class FakeTransparentProxyManager final : public TransparentProxyManager {
public:
    explicit FakeTransparentProxyManager(FakeTransparentProxyPreferences& preferences) : m_preferences(preferences) {}

    QString localizedDescription() const override { return m_description; }
    void setLocalizedDescription(const QString& description) override { m_description = description; }
    bool isEnabled() const override { return m_enabled; }
    void setEnabled(bool enabled) override { m_enabled = enabled; }
    std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return m_protocol; }
    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) override { m_protocol = std::move(protocol); }

    void saveToPreferences(Completion completion) override;
    void loadFromPreferences(Completion completion) override;
    TunnelStatus connectionStatus() const override { return m_status; }
    std::optional<QString> startTunnel() override;
    void stopTunnel() override;

    // Scripted outcomes, used for every later call until changed.
    std::optional<QString> saveError;
    std::optional<QString> loadError;
    std::optional<QString> startError;

    // Sets the tunnel status and posts the change, as the system would.
    void setStatus(TunnelStatus status);

    bool isSaved() const { return m_saved; }
    // The protocol as last saved.
    const std::optional<TunnelProviderProtocol>& savedProtocol() const { return m_savedProtocol; }
    int saves = 0;
    int loads = 0;
    int starts = 0;
    int stops = 0;

private:
    FakeTransparentProxyPreferences& m_preferences;
    QString m_description;
    bool m_enabled = false;
    std::optional<TunnelProviderProtocol> m_protocol;
    std::optional<TunnelProviderProtocol> m_savedProtocol;
    bool m_saved = false;
    TunnelStatus m_status = TunnelStatus::disconnected;
};

// Preferences whose completions wait until the test delivers them, so a test
// can look at the state between any two steps.
class FakeTransparentProxyPreferences final : public TransparentProxyPreferences {
    Q_OBJECT
public:
    using TransparentProxyPreferences::TransparentProxyPreferences;

    std::shared_ptr<TransparentProxyManager> makeManager() override;
    void loadAllFromPreferences(LoadAllCompletion completion) override;

    // What loadAll answers: by default every saved configuration in saving
    // order; `loadAllResult` replaces that list when set.
    std::optional<std::vector<std::shared_ptr<FakeTransparentProxyManager>>> loadAllResult;
    std::optional<QString> loadAllError;

    // Runs the waiting completions, including those they queue, in order.
    void deliver();
    std::size_t pendingCount() const { return m_pending.size(); }

    const std::vector<std::shared_ptr<FakeTransparentProxyManager>>& made() const { return m_made; }
    const std::vector<std::shared_ptr<FakeTransparentProxyManager>>& saved() const { return m_saved; }
    int loadAllCalls = 0;

    // Posts a status change without changing any status (another
    // configuration of the system changed).
    void postStatusChange() { emit statusDidChange(); }

private:
    friend class FakeTransparentProxyManager;
    void post(std::function<void()> completion) { m_pending.push_back(std::move(completion)); }
    void noteSaved(FakeTransparentProxyManager* manager);

    std::deque<std::function<void()>> m_pending;
    std::vector<std::shared_ptr<FakeTransparentProxyManager>> m_made;
    std::vector<std::shared_ptr<FakeTransparentProxyManager>> m_saved;
};

} // namespace ovelix
