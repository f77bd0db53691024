#pragma once

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// The status of a transparent proxy's tunnel. Only connected and
// disconnected are settled; every other value means it is still changing.
enum class TunnelStatus { invalid, disconnected, connecting, connected, reasserting, disconnecting };

// The provider part of a configuration: which extension runs the tunnel and
// what it is given.
struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    nlohmann::json providerConfiguration = nlohmann::json::object(); // plain values only

    bool operator==(const TunnelProviderProtocol&) const = default;
};

// One transparent-proxy configuration, saved in the preferences or not yet.
// Setters change only this object until the next save. Completions arrive
// later on the main thread, never inside the call that asked for them.
class TransparentProxyManager {
public:
    using Completion = std::function<void(std::optional<QString> error)>;

    virtual ~TransparentProxyManager() = default;

    virtual QString localizedDescription() const = 0;
    virtual void setLocalizedDescription(const QString& description) = 0;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual std::optional<TunnelProviderProtocol> protocolConfiguration() const = 0;
    virtual void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) = 0;

    // Saves this configuration (adds it the first time).
    virtual void saveToPreferences(Completion completion) = 0;
    // Reads this configuration back as saved.
    virtual void loadFromPreferences(Completion completion) = 0;

    // The tunnel of this configuration.
    virtual TunnelStatus connectionStatus() const = 0;
    // Starts the tunnel; none when it is starting, else why it cannot.
    virtual std::optional<QString> startTunnel() = 0;
    virtual void stopTunnel() = 0;
};

// This application's saved transparent-proxy configurations. Main thread only.
class TransparentProxyPreferences : public QObject {
    Q_OBJECT
public:
    using LoadAllCompletion = std::function<void(std::vector<std::shared_ptr<TransparentProxyManager>> managers,
                                                 std::optional<QString> error)>;

    using QObject::QObject;
    ~TransparentProxyPreferences() override = default;

    // A new configuration, not saved yet.
    virtual std::shared_ptr<TransparentProxyManager> makeManager() = 0;
    // Every saved configuration, in the order they were first saved.
    virtual void loadAllFromPreferences(LoadAllCompletion completion) = 0;

signals:
    // The tunnel status of some configuration changed (emitted on the main thread).
    void statusDidChange();
};

} // namespace ovelix
