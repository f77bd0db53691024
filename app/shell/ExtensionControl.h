#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace ovelix {

// The transparent-proxy extension as the model uses it.
class ExtensionControl {
public:
    enum class Installation { unknown, notInstalled, awaitingApproval, installed };

    virtual ~ExtensionControl() = default;
    // Run on the main thread after the installation, the connection, the busy
    // flag or the last error changed.
    virtual void setOnChange(std::function<void()> callback) = 0;
    virtual Installation installation() const = 0;
    virtual bool isConnected() const = 0;
    virtual bool hasManager() const = 0;
    virtual void stopTunnel() = 0;
    virtual void connect(int port) = 0; // failures land in the controller's last error
    virtual void refresh(std::function<void()> done) = 0;
    // What the settings row shows and offers.
    virtual bool isBusy() const = 0;
    virtual std::optional<QString> lastError() const = 0;
    virtual void activate() = 0;
    virtual void deactivate() = 0;
    virtual void openApprovalSettings() = 0;
};

} // namespace ovelix
