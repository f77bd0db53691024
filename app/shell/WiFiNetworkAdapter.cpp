/*
 * Joins two owned objects behind one interface: permission calls go to the WiFiNetwork, the name
 * comes from the reader. Neither pointer is checked, so both must be set.
 */
#include "app/shell/WiFiNetworkAdapter.h"

#include <utility>

namespace ovelix {

WiFiNetworkAdapter::WiFiNetworkAdapter(std::unique_ptr<WiFiNetwork> network, std::unique_ptr<WiFiNameReader> reader)
    : m_network(std::move(network)), m_reader(std::move(reader))
{
}

std::optional<QString> WiFiNetworkAdapter::currentNetworkName()
{
    return m_reader->currentNetworkName();
}

int WiFiNetworkAdapter::authorization() const
{
    // The enumerators must keep the values 0 to 4 listed in WiFiControl, since this cast passes
    // them on unchanged.
    return int(m_network->authorization());
}

bool WiFiNetworkAdapter::authorizationUndetermined() const
{
    return m_network->authorization() == LocationAuthorization::notDetermined;
}

void WiFiNetworkAdapter::requestAuthorization()
{
    m_network->location().requestWhenInUseAuthorization();
}

void WiFiNetworkAdapter::setOnAuthorizationChange(std::function<void()> callback)
{
    m_network->setOnAuthorizationChange(std::move(callback));
}

} // namespace ovelix
