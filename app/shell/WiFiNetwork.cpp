#include "app/shell/WiFiNetwork.h"

#include "platform/location/linux/SystemLocationManager.h"

#include <QMetaObject>

namespace ovelix {

WiFiNetwork::WiFiNetwork(QObject* parent)
    : WiFiNetwork(std::make_unique<SystemLocationManager>(), parent)
{
}

WiFiNetwork::WiFiNetwork(std::unique_ptr<LocationManager> location, QObject* parent)
    : QObject(parent)
    , m_location(std::move(location))
    , m_authorization(m_location->authorizationStatus())
{
    m_location->setDelegate(this);
}

WiFiNetwork::~WiFiNetwork()
{
    // After this no change can reach the half-destroyed object; changes already
    // posted to the main thread are dropped with it.
    m_location->setDelegate(nullptr);
}

void WiFiNetwork::locationManagerDidChangeAuthorization(LocationManager& manager)
{
    const LocationAuthorization status = manager.authorizationStatus();
    QMetaObject::invokeMethod(
        this, [this, status] { applyAuthorization(status); }, Qt::QueuedConnection);
}

void WiFiNetwork::applyAuthorization(LocationAuthorization status)
{
    m_authorization = status;
    if (m_onAuthorizationChange) {
        // A copy, so a callback that replaces itself runs to its end.
        const auto callback = m_onAuthorizationChange;
        callback();
    }
}

} // namespace ovelix
