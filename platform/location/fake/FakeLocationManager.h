#pragma once

#include "platform/location/Interface.h"

#include <atomic>
#include <mutex>

namespace ovelix {

// A permission the test decides: it starts not determined, counts requests,
// and changes only when the test says so, on the thread the test chooses.
class FakeLocationManager final : public LocationManager {
public:
    explicit FakeLocationManager(LocationAuthorization initial = LocationAuthorization::notDetermined);

    LocationAuthorization authorizationStatus() const override;
    void requestWhenInUseAuthorization() override;
    void setDelegate(LocationManagerDelegate* delegate) override;

    // Changes the status and tells the delegate on the calling thread.
    void change(LocationAuthorization status);
    // Changes the status and tells the delegate from a separate thread,
    // returning once that thread has finished.
    void changeFromBackgroundThread(LocationAuthorization status);

    int requestCount() const { return m_requests.load(); }
    bool hasDelegate() const;

private:
    std::atomic<LocationAuthorization> m_status;
    std::atomic<int> m_requests{0};
    mutable std::mutex m_mutex; // guards m_delegate and serialises notifications
    LocationManagerDelegate* m_delegate = nullptr;
};

} // namespace ovelix
