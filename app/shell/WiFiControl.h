#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace ovelix {

// The Wi-Fi name and the location permission it needs.
class WiFiControl {
public:
    virtual ~WiFiControl() = default;
    virtual std::optional<QString> currentNetworkName() = 0;
    virtual bool authorizationUndetermined() const = 0;
    // The permission as the location service reports it (0 not determined,
    // 1 restricted, 2 denied, 3 always, 4 when in use).
    virtual int authorization() const = 0;
    virtual void requestAuthorization() = 0;
    virtual void setOnAuthorizationChange(std::function<void()> callback) = 0;
};

} // namespace ovelix
