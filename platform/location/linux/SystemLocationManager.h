#pragma once

#include "platform/location/Interface.h"

namespace ovelix {

// Linux gives every program the Wi-Fi name; there is no permission to ask
// for, so the status is authorised for the whole run and never changes.
class SystemLocationManager final : public LocationManager {
public:
    LocationAuthorization authorizationStatus() const override;
    void requestWhenInUseAuthorization() override;
    void setDelegate(LocationManagerDelegate* delegate) override;
};

} // namespace ovelix
