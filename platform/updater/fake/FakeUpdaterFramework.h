#pragma once

#include "platform/updater/Interface.h"

#include <vector>

namespace ovelix {

// An updater the test drives: it records what the application asks of it and
// lets the test play the callbacks. Its settings outlive the controllers it
// makes, as a real updater's do across runs.
class FakeUpdaterFramework final : public UpdaterFramework {
public:
    struct Settings {
        bool automaticallyChecks = false;
        bool automaticallyDownloads = false;
        std::optional<StandardUpdaterController::Date> lastCheck;
        int checkRequests = 0;
        int checksWrites = 0;    // every write of the automatic-check setting
        int downloadsWrites = 0; // every write of the automatic-download setting
        std::vector<bool> checksWritten;
        std::vector<bool> downloadsWritten;
    };

    std::unique_ptr<StandardUpdaterController> createStandardUpdaterController(
        bool startingUpdater, std::shared_ptr<UpdaterDelegateInterface> updaterDelegate,
        std::shared_ptr<UpdaterDelegateInterface> userDriverDelegate) override;

    Settings& settings() { return *m_settings; }
    int controllersCreated() const { return m_created; }
    bool startedUpdater() const { return m_started; }
    // The delegate of the last controller made (none before).
    UpdaterDelegateInterface* updaterDelegate() const { return m_updaterDelegate.get(); }
    UpdaterDelegateInterface* userDriverDelegate() const { return m_userDriverDelegate.get(); }

private:
    std::shared_ptr<Settings> m_settings = std::make_shared<Settings>();
    std::shared_ptr<UpdaterDelegateInterface> m_updaterDelegate;
    std::shared_ptr<UpdaterDelegateInterface> m_userDriverDelegate;
    int m_created = 0;
    bool m_started = false;
};

} // namespace ovelix
