#include "app/shell/NetworkExtensionAdapter.h"

#include <utility>

namespace ovelix {

NetworkExtensionAdapter::NetworkExtensionAdapter(NetworkExtensionController& controller)
    : m_controller(controller), m_context(std::make_unique<QObject>())
{
    auto notify = [this] {
        if (m_onChange)
            m_onChange();
    };
    QObject::connect(&m_controller, &NetworkExtensionController::installationChanged, m_context.get(), notify);
    QObject::connect(&m_controller, &NetworkExtensionController::isConnectedChanged, m_context.get(), notify);
    QObject::connect(&m_controller, &NetworkExtensionController::isBusyChanged, m_context.get(), notify);
    QObject::connect(&m_controller, &NetworkExtensionController::lastErrorChanged, m_context.get(), notify);
}

NetworkExtensionAdapter::~NetworkExtensionAdapter() = default;

void NetworkExtensionAdapter::setOnChange(std::function<void()> callback)
{
    m_onChange = std::move(callback);
}

ExtensionControl::Installation NetworkExtensionAdapter::installation() const
{
    using From = NetworkExtensionController::Installation;
    switch (m_controller.installation()) {
    case From::notInstalled:
        return Installation::notInstalled;
    case From::awaitingApproval:
        return Installation::awaitingApproval;
    case From::installed:
        return Installation::installed;
    case From::unknown:
        break;
    }
    return Installation::unknown;
}

bool NetworkExtensionAdapter::isConnected() const
{
    return m_controller.isConnected();
}

bool NetworkExtensionAdapter::hasManager() const
{
    return bool(m_controller.manager());
}

void NetworkExtensionAdapter::stopTunnel()
{
    if (const auto& manager = m_controller.manager())
        manager->stopTunnel();
}

void NetworkExtensionAdapter::connect(int port)
{
    m_controller.connect(port);
}

void NetworkExtensionAdapter::refresh(std::function<void()> done)
{
    m_controller.refresh(std::move(done));
}

bool NetworkExtensionAdapter::isBusy() const
{
    return m_controller.isBusy();
}

std::optional<QString> NetworkExtensionAdapter::lastError() const
{
    return m_controller.lastError();
}

void NetworkExtensionAdapter::activate()
{
    m_controller.activate();
}

void NetworkExtensionAdapter::deactivate()
{
    m_controller.deactivate();
}

void NetworkExtensionAdapter::openApprovalSettings()
{
    m_controller.openApprovalSettings();
}

} // namespace ovelix
