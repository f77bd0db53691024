#pragma once

namespace ovelix {

// The application's location permission, with the numbering the rest of the
// system stores and compares.
enum class LocationAuthorization : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorizedAlways = 3,
    authorizedWhenInUse = 4,
};

inline bool isAuthorized(LocationAuthorization status)
{
    return status == LocationAuthorization::authorizedAlways
        || status == LocationAuthorization::authorizedWhenInUse;
}

class LocationManager;

// Told of every change of the permission. The call may come on any thread.
class LocationManagerDelegate {
public:
    virtual ~LocationManagerDelegate() = default;
    virtual void locationManagerDidChangeAuthorization(LocationManager& manager) = 0;
};

// The permission that reading the Wi-Fi network's name needs.
class LocationManager {
public:
    virtual ~LocationManager() = default;

    // The current status; safe to call from any thread.
    virtual LocationAuthorization authorizationStatus() const = 0;

    // Asks for permission while the application is in use. The answer, if
    // any, arrives later through the delegate.
    virtual void requestWhenInUseAuthorization() = 0;

    // Replaces the delegate (none with nullptr). After it returns the old
    // delegate is never called again.
    virtual void setDelegate(LocationManagerDelegate* delegate) = 0;
};

} // namespace ovelix
