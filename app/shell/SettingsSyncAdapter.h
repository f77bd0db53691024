#pragma once

#include "app/shell/HalvonModelWorker.h"
#include "app/shell/SyncControl.h"
#include "core/SettingsSync.h"

#include <memory>
#include <string>
#include <vector>

namespace ovelix {

// Settings synchronisation as the application model sees it: a remote entry
// arrives as a merge over the user's preferred languages. On a thread of its
// own, the sync compares, encodes and writes its entry there, in order; going
// away finishes what it has under way.
class SettingsSyncAdapter final : public SyncControl {
public:
    SettingsSyncAdapter(std::unique_ptr<SettingsSync> sync, std::vector<std::string> preferredLanguages,
                        bool workOnAThreadOfItsOwn = false);

    bool isEnabled() const override;
    void setOnRemoteChange(std::function<bool(Merge)> callback) override;
    void settingsSaved() override;
    void startObserving() override;
    void push(std::shared_ptr<const AppSettings> settings) override;
    AppSettings setEnabled(bool on, const AppSettings& settings) override;

private:
    std::unique_ptr<SettingsSync> m_sync;
    std::vector<std::string> m_languages;
    // Gone before the sync it works for: what it has queued still runs.
    std::unique_ptr<HalvonModelWorker> m_worker;
};

} // namespace ovelix
