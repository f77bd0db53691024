#include "core/SettingsSync.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <random>

namespace ovelix {

namespace {

// A random (version 4) UUID in its 36-character upper-case form.
std::string makeDeviceIdentifier()
{
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Never expected; the identifier only has to differ between machines.
        std::random_device random;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(random());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    char hex[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        text += hex;
    }
    return text;
}

} // namespace

SettingsSync::SettingsSync(KeyValueStore& store, UserDefaults& defaults, Scheduler& scheduler, const Clock& clock)
    : m_store(store)
    , m_defaults(defaults)
    , m_scheduler(scheduler)
    , m_clock(clock)
{
}

SettingsSync::~SettingsSync()
{
    // Once we are gone, neither a notification nor a waiting upload may reach us.
    if (m_observer)
        m_store.removeObserver(m_observer);
    m_scheduler.cancel(m_pending);
}

bool SettingsSync::isEnabled() const
{
    return m_defaults.boolValue(kEnabledKey).value_or(false);
}

std::optional<TimePoint> SettingsSync::appliedDate() const
{
    const auto seconds = m_defaults.doubleValue(kAppliedKey);
    if (!seconds)
        return std::nullopt;
    return dateFromReferenceSeconds(*seconds);
}

std::string SettingsSync::deviceID()
{
    if (auto stored = m_defaults.stringValue(kDeviceKey); stored && !stored->empty())
        return *stored;
    std::string made = makeDeviceIdentifier();
    m_defaults.setString(kDeviceKey, made);
    return made;
}

std::optional<SyncedSettings> SettingsSync::readRemote() const
{
    const auto bytes = m_store.data(kSettingsKey);
    if (!bytes)
        return std::nullopt;
    return SyncedSettings::decode(*bytes);
}

void SettingsSync::writeRemote(const SyncedSettings& payload)
{
    const auto bytes = payload.encode();
    if (!bytes)
        return;
    m_store.setData(kSettingsKey, *bytes);
    m_store.synchronize();
    // Kept as a double of full precision: a rounded date could make this
    // machine take its own upload, or another's, for new once more.
    m_defaults.setDouble(kAppliedKey, referenceSeconds(payload.modified));
}

void SettingsSync::startObserving()
{
    if (m_observer)
        return;
    m_observer = m_store.observeExternalChanges([this] { checkRemote(); });
    m_store.synchronize();
    // An entry written while this machine was not running is taken in now.
    checkRemote();
}

void SettingsSync::checkRemote()
{
    if (!isEnabled())
        return;
    const auto payload = readRemote();
    if (!payload)
        return;
    if (payload->device == deviceID())
        return;
    if (const auto applied = appliedDate(); applied && payload->modified <= *applied)
        return;
    if (onRemoteChange && !onRemoteChange(*payload)) {
        m_unsaved = payload->modified;
        return;
    }
    m_unsaved.reset();
    m_defaults.setDouble(kAppliedKey, referenceSeconds(payload->modified));
}

void SettingsSync::settingsSaved()
{
    if (!m_unsaved)
        return;
    m_defaults.setDouble(kAppliedKey, referenceSeconds(*m_unsaved));
    m_unsaved.reset();
}

void SettingsSync::push(const AppSettings& settings)
{
    if (!isEnabled())
        return;
    SyncedSettings payload = SyncedSettings::make(settings, m_clock.now(), deviceID());
    const auto stored = readRemote();
    if (stored && stored->hasSameContent(payload)) {
        // The stored entry already holds this state. An upload still waiting
        // holds an older one (a change undone within the delay) and must not
        // replace it.
        cancelPendingUpload();
        return;
    }
    cancelPendingUpload();
    m_pending = m_scheduler.schedule(kUploadDelay, [this, payload = std::move(payload)] { writeRemote(payload); });
}

AppSettings SettingsSync::setEnabled(bool on, const AppSettings& settings,
                                     const std::vector<std::string>& preferredLanguages)
{
    m_defaults.setBool(kEnabledKey, on);
    // Switching off leaves a waiting upload alone: it still runs.
    if (!on)
        return settings;
    // Switching on uploads the current state at once; an upload still waiting
    // from before would replace it with an older one.
    cancelPendingUpload();
    const auto stored = readRemote();
    if (!stored) {
        writeRemote(SyncedSettings::make(settings, m_clock.now(), deviceID()));
        return settings;
    }
    const SyncedSettings merged = SyncedSettings::mergeForEnable(*stored, settings);
    AppSettings result = merged.apply(settings, preferredLanguages);
    writeRemote(SyncedSettings::make(result, m_clock.now(), deviceID()));
    return result;
}

void SettingsSync::cancelPendingUpload()
{
    m_scheduler.cancel(m_pending);
    m_pending = 0;
}

} // namespace ovelix
