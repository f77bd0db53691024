#pragma once

#include "core/UserDefaults.h"

#include <memory>
#include <mutex>
#include <string>

class QSettings;

namespace ovelix {

// User defaults in one QSettings file (INI form). Each value is stored as a
// text tagged with its type ("bool:true", "int:42", "double:0x1.8p+1",
// "string:...", "list:[...]", "map:{...}") so that types survive the file and
// a double reads back bit-identical. Every change is written to disk at once.
// Values written by hand without a tag read as texts.
class QSettingsUserDefaults final : public UserDefaults {
public:
    // The file for the application's defaults:
    // $XDG_CONFIG_HOME (default ~/.config) + "/ovelix-halvon/" + suite + ".conf".
    static std::string defaultFilePath(const std::string& suite = "com.ovelix.halvon");

    explicit QSettingsUserDefaults(const std::string& filePath = defaultFilePath());
    ~QSettingsUserDefaults() override;

    std::optional<Value> value(const std::string& key) const override;
    void setValue(const std::string& key, const Value& value) override;
    void remove(const std::string& key) override;

    std::string filePath() const;

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
};

} // namespace ovelix
