#pragma once

#include "app/engine/NetworkExtensionController.h"
#include "app/shell/ExtensionControl.h"

#include <QObject>

#include <memory>

namespace ovelix {

// The network-extension controller as the application model sees it.
class NetworkExtensionAdapter final : public ExtensionControl {
public:
    explicit NetworkExtensionAdapter(NetworkExtensionController& controller);
    ~NetworkExtensionAdapter() override;

    void setOnChange(std::function<void()> callback) override;
    Installation installation() const override;
    bool isConnected() const override;
    bool hasManager() const override;
    void stopTunnel() override;
    void connect(int port) override;
    void refresh(std::function<void()> done) override;
    bool isBusy() const override;
    std::optional<QString> lastError() const override;
    void activate() override;
    void deactivate() override;
    void openApprovalSettings() override;

private:
    NetworkExtensionController& m_controller;
    std::unique_ptr<QObject> m_context;
    std::function<void()> m_onChange;
};

} // namespace ovelix
