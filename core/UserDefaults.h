#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ovelix {

// The user's small preferences (flags, remembered choices), kept by the
// platform: QSettings on Linux (platform/userdefaults/linux), in memory in
// tests (platform/userdefaults/fake). A value keeps its type: a typed getter
// answers none for a missing key and for a value stored with another type.
class UserDefaults {
public:
    using StringList = std::vector<std::string>;
    using StringMap = std::map<std::string, std::string>;
    using Value = std::variant<bool, std::int64_t, double, std::string, StringList, StringMap>;

    virtual ~UserDefaults() = default;

    virtual std::optional<Value> value(const std::string& key) const = 0;
    virtual void setValue(const std::string& key, const Value& value) = 0;
    virtual void remove(const std::string& key) = 0;

    bool contains(const std::string& key) const { return value(key).has_value(); }

    std::optional<bool> boolValue(const std::string& key) const { return typed<bool>(key); }
    std::optional<std::int64_t> intValue(const std::string& key) const { return typed<std::int64_t>(key); }
    std::optional<double> doubleValue(const std::string& key) const { return typed<double>(key); }
    std::optional<std::string> stringValue(const std::string& key) const { return typed<std::string>(key); }
    std::optional<StringList> stringListValue(const std::string& key) const { return typed<StringList>(key); }
    std::optional<StringMap> stringMapValue(const std::string& key) const { return typed<StringMap>(key); }

    void setBool(const std::string& key, bool v) { setValue(key, Value(v)); }
    void setInt(const std::string& key, std::int64_t v) { setValue(key, Value(v)); }
    void setDouble(const std::string& key, double v) { setValue(key, Value(v)); }
    void setString(const std::string& key, const std::string& v) { setValue(key, Value(v)); }
    void setStringList(const std::string& key, const StringList& v) { setValue(key, Value(v)); }
    void setStringMap(const std::string& key, const StringMap& v) { setValue(key, Value(v)); }

private:
    template <typename T>
    std::optional<T> typed(const std::string& key) const
    {
        auto v = value(key);
        if (!v)
            return std::nullopt;
        if (auto* held = std::get_if<T>(&*v))
            return std::move(*held);
        return std::nullopt;
    }
};

} // namespace ovelix
