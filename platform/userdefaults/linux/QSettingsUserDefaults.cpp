/*
 * Keeps typed values in an INI file by turning each one into tagged text and back. setValue()
 * passes through encode() and value() through decode(), so the tags in the two functions must stay
 * in step, or entries already on disk change type or read as none. The reads and writes of entries
 * hold one mutex around the QSettings object and sync with the file inside it.
 */
#include "platform/userdefaults/linux/QSettingsUserDefaults.h"

#include <QSettings>
#include <QString>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ovelix {

namespace {

// XDG_CONFIG_HOME counts only as an absolute path; an empty or relative one is passed over. With
// HOME set to "/home/u" the result is then "/home/u/.config", and without HOME it is "/.config".
std::string configHome()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "") + "/.config";
}

std::string encode(const UserDefaults::Value& value)
{
    struct Visitor {
        std::string operator()(bool v) const { return v ? "bool:true" : "bool:false"; }
        std::string operator()(std::int64_t v) const { return "int:" + std::to_string(v); }
        std::string operator()(double v) const
        {
            char buffer[64];
            // For example, 3.0 becomes "0x1.8p+1", that is 1.5 times 2. Decimal text with too few
            // digits would not read back to the same bits.
            std::snprintf(buffer, sizeof buffer, "%a", v); // exact: hexadecimal mantissa
            return std::string("double:") + buffer;
        }
        std::string operator()(const std::string& v) const { return "string:" + v; }
        std::string operator()(const UserDefaults::StringList& v) const
        {
            // The replace handler swaps invalid UTF-8 for the replacement character; the default
            // handler would throw. The map below does the same.
            return "list:" + nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        std::string operator()(const UserDefaults::StringMap& v) const
        {
            return "map:" + nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    };
    return std::visit(Visitor{}, value);
}

// A known tag with a malformed rest, such as "int:12x" or "bool:yes", gives none. Text without a
// known tag falls through to the end and is returned whole as a string.
std::optional<UserDefaults::Value> decode(const std::string& stored)
{
    const auto rest = [&](std::string_view tag) -> std::optional<std::string> {
        if (stored.compare(0, tag.size(), tag) == 0)
            return stored.substr(tag.size());
        return std::nullopt;
    };
    if (auto v = rest("bool:")) {
        if (*v == "true" || *v == "false")
            return UserDefaults::Value(*v == "true");
        return std::nullopt;
    }
    if (auto v = rest("int:")) {
        char* end = nullptr;
        // strtoll reports overflow only through errno and does not reset it on success, so an old
        // ERANGE would make a good number look out of range.
        errno = 0;
        const long long n = std::strtoll(v->c_str(), &end, 10);
        if (v->empty() || *end != '\0' || errno == ERANGE)
            return std::nullopt;
        return UserDefaults::Value(static_cast<std::int64_t>(n));
    }
    if (auto v = rest("double:")) {
        char* end = nullptr;
        const double d = std::strtod(v->c_str(), &end);
        if (v->empty() || *end != '\0')
            return std::nullopt;
        return UserDefaults::Value(d);
    }
    // Only the first tag is removed: the string "int:5" is stored as "string:int:5" and comes back
    // as a string, not a number.
    if (auto v = rest("string:"))
        return UserDefaults::Value(*v);
    if (auto v = rest("list:")) {
        // With exceptions turned off, broken JSON yields a discarded value, which is not an array
        // and so ends in the test below. One element that is not a string rejects the whole list.
        const auto json = nlohmann::json::parse(*v, nullptr, false);
        if (!json.is_array())
            return std::nullopt;
        UserDefaults::StringList list;
        for (const auto& e : json) {
            if (!e.is_string())
                return std::nullopt;
            list.push_back(e.get<std::string>());
        }
        return UserDefaults::Value(std::move(list));
    }
    if (auto v = rest("map:")) {
        const auto json = nlohmann::json::parse(*v, nullptr, false);
        if (!json.is_object())
            return std::nullopt;
        UserDefaults::StringMap map;
        for (auto it = json.begin(); it != json.end(); ++it) {
            if (!it.value().is_string())
                return std::nullopt;
            map.emplace(it.key(), it.value().get<std::string>());
        }
        return UserDefaults::Value(std::move(map));
    }
    return UserDefaults::Value(stored);
}

} // namespace

std::string QSettingsUserDefaults::defaultFilePath(const std::string& suite)
{
    return configHome() + "/ovelix-halvon/" + suite + ".conf";
}

QSettingsUserDefaults::QSettingsUserDefaults(const std::string& filePath)
    : m_settings(std::make_unique<QSettings>(QString::fromStdString(filePath), QSettings::IniFormat))
{
}

QSettingsUserDefaults::~QSettingsUserDefaults() = default;

std::string QSettingsUserDefaults::filePath() const
{
    return m_settings->fileName().toStdString();
}

std::optional<UserDefaults::Value> QSettingsUserDefaults::value(const std::string& key) const
{
    // The lock covers sync and read together, so no other thread can use m_settings between them.
    std::lock_guard lock(m_mutex);
    m_settings->sync(); // pick up changes made by another process
    const QVariant stored = m_settings->value(QString::fromStdString(key));
    if (!stored.isValid())
        return std::nullopt;
    return decode(stored.toString().toStdString());
}

void QSettingsUserDefaults::setValue(const std::string& key, const Value& value)
{
    std::lock_guard lock(m_mutex);
    m_settings->setValue(QString::fromStdString(key), QString::fromStdString(encode(value)));
    m_settings->sync();
}

void QSettingsUserDefaults::remove(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    m_settings->remove(QString::fromStdString(key));
    m_settings->sync();
}

} // namespace ovelix
