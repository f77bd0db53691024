#pragma once

#include <functional>

namespace ovelix {

// The transparent-proxy extension as the model uses it.
class ExtensionControl {
public:
    enum class Installation { unknown, notInstalled, awaitingApproval, installed };

    virtual ~ExtensionControl() = default;
    // Run on the main thread after the installation or the connection changed.
    virtual void setOnChange(std::function<void()> callback) = 0;
    virtual Installation installation() const = 0;
    virtual bool isConnected() const = 0;
    virtual bool hasManager() const = 0;
    virtual void stopTunnel() = 0;
    virtual void connect(int port) = 0; // failures land in the controller's last error
    virtual void refresh(std::function<void()> done) = 0;
};

} // namespace ovelix
