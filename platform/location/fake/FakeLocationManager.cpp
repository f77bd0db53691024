/*
 * Holds a scripted status in an atomic and passes changes to the delegate under a mutex.
 */
#include "platform/location/fake/FakeLocationManager.h"

#include <thread>

namespace ovelix {

FakeLocationManager::FakeLocationManager(LocationAuthorization initial)
    : m_status(initial)
{
}

LocationAuthorization FakeLocationManager::authorizationStatus() const
{
    return m_status.load();
}

void FakeLocationManager::requestWhenInUseAuthorization()
{
    ++m_requests;
}

void FakeLocationManager::setDelegate(LocationManagerDelegate* delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = delegate;
}

bool FakeLocationManager::hasDelegate() const
{
    std::lock_guard lock(m_mutex);
    return m_delegate != nullptr;
}

void FakeLocationManager::change(LocationAuthorization status)
{
    // Stored before the delegate is told, so a callback that asks for the status already reads the
    // new one.
    m_status.store(status);
    // Held through the callback, so setDelegate waits for a running notification. The callback
    // must not call setDelegate or hasDelegate, which lock this same non-recursive mutex.
    std::lock_guard lock(m_mutex);
    if (m_delegate)
        m_delegate->locationManagerDidChangeAuthorization(*this);
}

void FakeLocationManager::changeFromBackgroundThread(LocationAuthorization status)
{
    std::thread worker([this, status] { change(status); });
    worker.join();
}

} // namespace ovelix
