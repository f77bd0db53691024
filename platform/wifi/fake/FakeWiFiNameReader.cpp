/*
 * Returns the name a test has set, or none while a given location manager is not authorized, and
 * counts refused reads too.
 */
#include "platform/wifi/fake/FakeWiFiNameReader.h"

namespace ovelix {

FakeWiFiNameReader::FakeWiFiNameReader(const LocationManager* permission)
    : m_permission(permission)
{
}

std::optional<QString> FakeWiFiNameReader::currentNetworkName()
{
    ++m_reads;
    if (m_permission && !isAuthorized(m_permission->authorizationStatus()))
        return std::nullopt;
    return m_name;
}

} // namespace ovelix
