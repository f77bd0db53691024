/*
 * Keeps values in a map and records how the code under test uses it. setData() logs the write and
 * calls no observer; writeFromOtherDevice() calls the observers and stays out of the log.
 */
#include "platform/keyvaluestore/fake/FakeKeyValueStore.h"

namespace ovelix {

std::optional<std::string> FakeKeyValueStore::data(const std::string& key) const
{
    // Reads of absent keys count too.
    ++m_readCount;
    auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    return it->second;
}

void FakeKeyValueStore::setData(const std::string& key, const std::string& bytes)
{
    m_values[key] = bytes;
    m_writes.emplace_back(key, bytes);
}

KeyValueStore::ObserverId FakeKeyValueStore::observeExternalChanges(std::function<void()> onChange)
{
    const ObserverId id = m_nextObserver++;
    m_observers.emplace(id, std::move(onChange));
    return id;
}

void FakeKeyValueStore::removeObserver(ObserverId id)
{
    m_observers.erase(id);
}

void FakeKeyValueStore::writeFromOtherDevice(const std::string& key, const std::string& bytes)
{
    m_values[key] = bytes;
    // An observer may remove itself (or another) while being called.
    std::vector<ObserverId> ids;
    for (const auto& [id, _] : m_observers)
        ids.push_back(id);
    for (ObserverId id : ids) {
        auto it = m_observers.find(id);
        if (it != m_observers.end()) {
            // A copy, because an observer that removes itself would otherwise destroy the function
            // while it runs.
            auto call = it->second;
            call();
        }
    }
}

} // namespace ovelix
