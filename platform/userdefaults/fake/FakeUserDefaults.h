#pragma once

#include "core/UserDefaults.h"

#include <map>

namespace ovelix {

// User defaults in memory, for tests. `values` is open so a test can seed
// and inspect entries directly.
class FakeUserDefaults final : public UserDefaults {
public:
    std::optional<Value> value(const std::string& key) const override
    {
        const auto it = values.find(key);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    }
    void setValue(const std::string& key, const Value& value) override
    {
        values[key] = value;
        ++writeCount;
    }
    void remove(const std::string& key) override
    {
        values.erase(key);
        ++writeCount;
    }

    std::map<std::string, Value> values;
    int writeCount = 0;
};

} // namespace ovelix
