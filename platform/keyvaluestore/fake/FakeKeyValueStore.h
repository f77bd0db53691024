#pragma once

#include "core/KeyValueStore.h"

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ovelix {

// In-memory key-value store for tests. It records this machine's writes and
// lets a test play another machine: writeFromOtherDevice() changes a value and
// announces it to the observers, as a change arriving from elsewhere would.
class FakeKeyValueStore final : public KeyValueStore {
public:
    std::optional<std::string> data(const std::string& key) const override;
    void setData(const std::string& key, const std::string& bytes) override;
    void synchronize() override { ++m_synchronizeCount; }
    ObserverId observeExternalChanges(std::function<void()> onChange) override;
    void removeObserver(ObserverId id) override;

    // Another machine stores `bytes` under `key`; the observers are called.
    void writeFromOtherDevice(const std::string& key, const std::string& bytes);
    // Another machine's value arrives without a notification (for instance
    // while this machine was not running).
    void setWithoutNotice(const std::string& key, const std::string& bytes) { m_values[key] = bytes; }
    void remove(const std::string& key) { m_values.erase(key); }

    // Every setData() of this machine, oldest first.
    const std::vector<std::pair<std::string, std::string>>& writes() const { return m_writes; }
    void clearWrites() { m_writes.clear(); }
    std::size_t synchronizeCount() const { return m_synchronizeCount; }
    std::size_t readCount() const { return m_readCount; }
    std::size_t observerCount() const { return m_observers.size(); }

private:
    std::map<std::string, std::string> m_values;
    std::vector<std::pair<std::string, std::string>> m_writes;
    std::map<ObserverId, std::function<void()>> m_observers;
    ObserverId m_nextObserver = 1;
    std::size_t m_synchronizeCount = 0;
    mutable std::size_t m_readCount = 0;
};

} // namespace ovelix
