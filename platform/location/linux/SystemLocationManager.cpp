#include "platform/location/linux/SystemLocationManager.h"

namespace ovelix {

LocationAuthorization SystemLocationManager::authorizationStatus() const
{
    return LocationAuthorization::authorizedAlways;
}

void SystemLocationManager::requestWhenInUseAuthorization()
{
    // Already authorised: nothing to ask, and no change to report.
}

void SystemLocationManager::setDelegate(LocationManagerDelegate*)
{
    // The status never changes, so the delegate would never be called.
}

} // namespace ovelix
