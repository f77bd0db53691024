#pragma once

#include "app/shell/SyncControl.h"
#include "core/SettingsSync.h"

#include <memory>
#include <string>
#include <vector>

namespace ovelix {

// Settings synchronisation as the application model sees it: a remote entry
// arrives as a merge over the user's preferred languages.
class SettingsSyncAdapter final : public SyncControl {
public:
    SettingsSyncAdapter(std::unique_ptr<SettingsSync> sync, std::vector<std::string> preferredLanguages);

    bool isEnabled() const override;
    void setOnRemoteChange(std::function<bool(Merge)> callback) override;
    void settingsSaved() override;
    void startObserving() override;
    void push(const AppSettings& settings) override;
    AppSettings setEnabled(bool on, const AppSettings& settings) override;

private:
    std::unique_ptr<SettingsSync> m_sync;
    std::vector<std::string> m_languages;
};

} // namespace ovelix
