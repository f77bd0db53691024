#include "core/SettingsSync.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <random>
#include <utility>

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

void SettingsSync::setOffload(Offload offload)
{
    m_offload = std::move(offload);
}

void SettingsSync::push(const AppSettings& settings)
{
    if (!isEnabled())
        return;
    push(std::make_shared<const AppSettings>(settings));
}

void SettingsSync::push(std::shared_ptr<const AppSettings> settings)
{
    if (!isEnabled())
        return;
    // Whether or not the stored entry already holds this state, an upload
    // still waiting holds an older one (a change undone within the delay,
    // say) and must not replace it.
    cancelPendingUpload();
    const std::uint64_t asked = m_asked;
    const TimePoint now = m_clock.now();
    // Filled on the offload's thread, read on the main thread after it.
    auto changed = std::make_shared<std::optional<SyncedSettings>>();
    auto compare = [this, settings = std::move(settings), now, device = deviceID(), changed] {
        SyncedSettings payload = SyncedSettings::make(*settings, now, device);
        const auto stored = readRemote();
        if (!stored || !stored->hasSameContent(payload))
            *changed = std::move(payload);
    };
    auto then = [this, asked, now, changed] {
        if (asked != m_asked || !*changed)
            return;
        // The upload is due the delay after the change, however long the
        // comparison took.
        const auto waited = m_clock.now() - now;
        auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kUploadDelay - waited);
        if (waited < std::chrono::milliseconds(0) || delay > kUploadDelay)
            delay = kUploadDelay;
        if (delay < std::chrono::milliseconds(0))
            delay = std::chrono::milliseconds(0);
        m_pending = m_scheduler.schedule(delay, [this, payload = std::move(**changed)]() mutable {
            m_pending = 0;
            upload(std::move(payload));
        });
    };
    if (!m_offload) {
        compare();
        then();
        return;
    }
    m_offload("compare", std::move(compare), std::move(then));
}

void SettingsSync::upload(SyncedSettings payload)
{
    if (!m_offload) {
        writeRemote(payload);
        return;
    }
    const TimePoint modified = payload.modified;
    auto written = std::make_shared<bool>(false);
    m_offload(
        "upload",
        [this, payload = std::move(payload), written] {
            const auto bytes = payload.encode();
            if (!bytes)
                return;
            m_store.setData(kSettingsKey, *bytes);
            *written = true;
        },
        [this, modified, written] {
            if (!*written)
                return;
            m_store.synchronize();
            // Kept as a double of full precision, as writeRemote keeps it.
            m_defaults.setDouble(kAppliedKey, referenceSeconds(modified));
        });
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
    // Its write goes after any the offload still has under way (an upload
    // from before switching off): those hold older states.
    const auto stored = readRemote();
    if (!stored) {
        upload(SyncedSettings::make(settings, m_clock.now(), deviceID()));
        return settings;
    }
    const SyncedSettings merged = SyncedSettings::mergeForEnable(*stored, settings);
    AppSettings result = merged.apply(settings, preferredLanguages);
    upload(SyncedSettings::make(result, m_clock.now(), deviceID()));
    return result;
}

void SettingsSync::cancelPendingUpload()
{
    m_scheduler.cancel(m_pending);
    m_pending = 0;
    ++m_asked;
}

} // namespace ovelix
