#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ovelix {

// A small key-value store shared between the user's machines. Writes are kept
// locally at once and reach the other machines later; a change that arrives
// from elsewhere is announced to the observers on the main thread. The store's
// own writes are never announced back to it.
class KeyValueStore {
public:
    using ObserverId = std::uint64_t; // 0 never names an observer

    virtual ~KeyValueStore() = default;

    // The bytes stored under `key`, or nothing when the key holds no value.
    virtual std::optional<std::string> data(const std::string& key) const = 0;

    // Stores `bytes` under `key` locally; later delivered to the other machines.
    virtual void setData(const std::string& key, const std::string& bytes) = 0;

    // Exchanges pending changes when it can. Nothing is reported back.
    virtual void synchronize() = 0;

    // Calls `onChange` on the main thread each time a change made by another
    // process or machine has arrived. What changed is not passed along.
    virtual ObserverId observeExternalChanges(std::function<void()> onChange) = 0;

    // Stops calling an observer; unknown and zero ids are ignored.
    virtual void removeObserver(ObserverId id) = 0;
};

} // namespace ovelix
