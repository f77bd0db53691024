#pragma once

#include "platform/location/Interface.h"

#include <QObject>

#include <functional>
#include <memory>

namespace ovelix {

// Owns the location permission that reading the Wi-Fi network's name needs
// and follows its changes. It does not read the name itself: the model does,
// through a WiFiNameReader (platform/wifi).
class WiFiNetwork final : public QObject, private LocationManagerDelegate {
    Q_OBJECT
public:
    // With the system's permission (always authorised on Linux).
    explicit WiFiNetwork(QObject* parent = nullptr);
    explicit WiFiNetwork(std::unique_ptr<LocationManager> location, QObject* parent = nullptr);
    ~WiFiNetwork() override;

    LocationManager& location() { return *m_location; }

    // The permission as last reported: read at creation, replaced on the main
    // thread after every change. Deliberately not observable.
    LocationAuthorization authorization() const { return m_authorization; }

    // Run on the main thread after every change of authorization(); none at first.
    void setOnAuthorizationChange(std::function<void()> callback) { m_onAuthorizationChange = std::move(callback); }
    bool hasOnAuthorizationChange() const { return bool(m_onAuthorizationChange); }

private:
    // May be called on any thread: reads the status at once and hands it to
    // the main thread, where a change for a WiFiNetwork that is gone is dropped.
    void locationManagerDidChangeAuthorization(LocationManager& manager) override;
    void applyAuthorization(LocationAuthorization status);

    std::unique_ptr<LocationManager> m_location;
    LocationAuthorization m_authorization;
    std::function<void()> m_onAuthorizationChange;
};

} // namespace ovelix
