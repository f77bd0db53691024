#include "platform/updater/fake/FakeUpdaterFramework.h"

namespace ovelix {

namespace {

class FakeController final : public StandardUpdaterController {
public:
    explicit FakeController(std::shared_ptr<FakeUpdaterFramework::Settings> settings)
        : m_settings(std::move(settings))
    {
    }

    void checkForUpdates() override { ++m_settings->checkRequests; }
    bool automaticallyChecksForUpdates() const override { return m_settings->automaticallyChecks; }
    void setAutomaticallyChecksForUpdates(bool on) override
    {
        m_settings->automaticallyChecks = on;
        ++m_settings->checksWrites;
        m_settings->checksWritten.push_back(on);
    }
    bool automaticallyDownloadsUpdates() const override { return m_settings->automaticallyDownloads; }
    void setAutomaticallyDownloadsUpdates(bool on) override
    {
        m_settings->automaticallyDownloads = on;
        ++m_settings->downloadsWrites;
        m_settings->downloadsWritten.push_back(on);
    }
    std::optional<Date> lastUpdateCheckDate() const override { return m_settings->lastCheck; }

private:
    std::shared_ptr<FakeUpdaterFramework::Settings> m_settings;
};

} // namespace

std::unique_ptr<StandardUpdaterController> FakeUpdaterFramework::createStandardUpdaterController(
    bool startingUpdater, std::shared_ptr<UpdaterDelegateInterface> updaterDelegate,
    std::shared_ptr<UpdaterDelegateInterface> userDriverDelegate)
{
    ++m_created;
    m_started = startingUpdater;
    m_updaterDelegate = std::move(updaterDelegate);
    m_userDriverDelegate = std::move(userDriverDelegate);
    return std::make_unique<FakeController>(m_settings);
}

} // namespace ovelix
