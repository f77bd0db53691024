#include "app/shell/SettingsSyncAdapter.h"

#include <utility>

namespace ovelix {

SettingsSyncAdapter::SettingsSyncAdapter(std::unique_ptr<SettingsSync> sync, std::vector<std::string> preferredLanguages,
                                         bool workOnAThreadOfItsOwn)
    : m_sync(std::move(sync)), m_languages(std::move(preferredLanguages))
{
    if (!workOnAThreadOfItsOwn)
        return;
    m_worker = std::make_unique<HalvonModelWorker>(true);
    m_sync->setOffload([worker = m_worker.get()](const char* key, std::function<void()> work,
                                                 std::function<void()> then) {
        worker->run(key, std::move(work), std::move(then));
    });
}

bool SettingsSyncAdapter::isEnabled() const
{
    return m_sync->isEnabled();
}

void SettingsSyncAdapter::setOnRemoteChange(std::function<bool(Merge)> callback)
{
    m_sync->onRemoteChange = [callback = std::move(callback), languages = m_languages](const SyncedSettings& remote) {
        return !callback
            || callback([remote, languages](const AppSettings& current) { return remote.apply(current, languages); });
    };
}

void SettingsSyncAdapter::settingsSaved()
{
    m_sync->settingsSaved();
}

void SettingsSyncAdapter::startObserving()
{
    m_sync->startObserving();
}

void SettingsSyncAdapter::push(std::shared_ptr<const AppSettings> settings)
{
    m_sync->push(std::move(settings));
}

AppSettings SettingsSyncAdapter::setEnabled(bool on, const AppSettings& settings)
{
    return m_sync->setEnabled(on, settings, m_languages);
}

} // namespace ovelix
