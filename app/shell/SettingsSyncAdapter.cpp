#include "app/shell/SettingsSyncAdapter.h"

#include <utility>

namespace ovelix {

SettingsSyncAdapter::SettingsSyncAdapter(std::unique_ptr<SettingsSync> sync, std::vector<std::string> preferredLanguages)
    : m_sync(std::move(sync)), m_languages(std::move(preferredLanguages))
{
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

void SettingsSyncAdapter::push(const AppSettings& settings)
{
    m_sync->push(settings);
}

AppSettings SettingsSyncAdapter::setEnabled(bool on, const AppSettings& settings)
{
    return m_sync->setEnabled(on, settings, m_languages);
}

} // namespace ovelix
