/*
 * Carries out single edits on settings records the caller passes in, without saving them or
 * notifying anyone. Edits that take typed text return nothing on success, or the message to show,
 * in which case the record is unchanged. Pauses are stored as end times, and the current time is
 * an argument, so pause, nextMorning and expirePauses work from the caller's clock. An ended pause
 * stays in the record until expirePauses removes it.
 */
#include "app/shell/HalvonModelEdits.h"

#include "app/shell/UserscriptEntry.h"
#include "core/FilterCatalog.h"
#include "core/ProtectionLevel.h"
#include "core/Text.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ovelix::HalvonModelEdits {

namespace {

bool containsText(const std::vector<std::string>& values, std::string_view input)
{
    return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return text::nfcEquals(v, input); });
}

// Removes all matching entries, so duplicates in a loaded record go together. The comparison is
// the one containsText uses, so an entry found there is also removed here.
void removeAll(std::vector<std::string>& values, std::string_view input)
{
    values.erase(std::remove_if(values.begin(), values.end(), [&](const std::string& v) { return text::nfcEquals(v, input); }),
                 values.end());
}

TimePoint plusSeconds(TimePoint base, double seconds)
{
    // Pause lengths come from the menu's fixed choices; a non-finite value
    // would make a date that cannot be stored, so it pauses nothing.
    if (!std::isfinite(seconds))
        return base;
    // The cast cuts off any fraction finer than the clock's tick.
    return base + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

std::optional<std::string> addHTTPSExclusion(HalvonSettings& halvon, std::string_view input)
{
    const std::optional<std::string> host = AppSettings::normalizedHost(input);
    if (!host)
        return "Enter a domain such as " + std::string(kExampleBankDomain) + ".";
    // The normalised host is compared and stored, not the typed text, so two spellings that
    // normalise to the same host count as one entry.
    if (containsText(halvon.httpsExclusions, *host))
        return *host + " is already excluded.";
    halvon.httpsExclusions.push_back(*host);
    return std::nullopt;
}

std::optional<std::string> addAllowlistEntry(AppSettings& settings, std::string_view input)
{
    const std::optional<std::string> host = AppSettings::normalizedHost(input);
    if (!host)
        return "Enter a website such as " + std::string(kExampleDomain) + ".";
    if (containsText(settings.allowlist, *host))
        return *host + " is already on the list.";
    settings.allowlist.push_back(*host);
    return std::nullopt;
}

// Empty input, or only spaces and tabs, is accepted and clears the stored address. A refused
// address leaves the previous one in place.
std::optional<std::string> setCustomDNSAddress(HalvonSettings& halvon, std::string_view input)
{
    std::string address = text::trimSpacesAndTabs(input);
    // The engine is given only such an address; anything else would be kept
    // and silently ignored.
    if (!address.empty() && !UserscriptEntry::isAcceptableAddress(address))
        return std::string("Enter the https:// address of a DNS-over-HTTPS service, such as "
                           "https://dns.example.com/dns-query.");
    halvon.dnsCustomURL = std::move(address);
    return std::nullopt;
}

std::optional<std::string> installUserscript(HalvonSettings& halvon, std::string_view input)
{
    std::string address = text::trimSpacesAndTabs(input);
    if (!UserscriptEntry::isAcceptableAddress(address))
        return std::string("Enter the https:// address of a .user.js file.");
    const bool installed = std::any_of(halvon.userscripts.begin(), halvon.userscripts.end(),
                                       [&](const UserscriptEntry& e) { return text::nfcEquals(e.url, address); });
    if (installed)
        return std::string("That script is already installed.");
    // The address is moved from here, so this has to stay after the duplicate check, which still
    // reads it.
    halvon.userscripts.push_back(UserscriptEntry::make(std::move(address)));
    return std::nullopt;
}

// Returns true only when an entry was removed, which tells the caller whether the record changed.
bool removeExcludedApp(HalvonSettings& halvon, std::string_view path)
{
    const std::size_t before = halvon.excludedApps.size();
    removeAll(halvon.excludedApps, path);
    return halvon.excludedApps.size() != before;
}

// Replaces the custom level with a preset; other levels are returned untouched. A selection that
// equals no preset's lists exactly becomes standard.
AppSettings normalizedSettings(AppSettings value, const std::vector<std::string>& preferredLanguages)
{
    if (value.level != ProtectionLevel::custom)
        return value;
    ProtectionLevel preset = ProtectionLevel::standard;
    const auto& presets = protectionPresets();
    // Searched from the last preset to the first, so if two presets had equal lists, the later one
    // would win.
    for (auto it = presets.rbegin(); it != presets.rend(); ++it) {
        if (listsForLevel(*it) == value.enabledLists) {
            preset = *it;
            break;
        }
    }
    value.applyLevel(preset, preferredLanguages);
    return value;
}

bool isAutomaticRegionalList(const AppSettings& settings, std::string_view id,
                             const std::vector<std::string>& preferredLanguages)
{
    const std::string key(id);
    // A list that matches the preferred languages but was also added by hand counts as chosen, not
    // automatic.
    return settings.autoRegionalLists && FilterCatalog::regionalListIDs(preferredLanguages).count(key)
        && !settings.extraLanguageLists.count(key);
}

AppSettings withExtraLanguageList(AppSettings settings, const std::string& id, bool on,
                                  const std::vector<std::string>& preferredLanguages)
{
    if (on)
        settings.extraLanguageLists.insert(id);
    else
        settings.extraLanguageLists.erase(id);
    // The level keeps its value but is applied again, and only after the set was edited, so that
    // applyLevel works from the new choice and not the old one.
    settings.applyLevel(settings.level, preferredLanguages);
    return settings;
}

bool trustNetwork(HalvonSettings& halvon, const std::optional<std::string>& currentNetwork)
{
    // The missing network is tested first because the second test reads its name. False means the
    // record did not change.
    if (!currentNetwork || containsText(halvon.trustedNetworks, *currentNetwork))
        return false;
    halvon.trustedNetworks.push_back(*currentNetwork);
    return true;
}

void removeTrustedNetwork(HalvonSettings& halvon, std::string_view name)
{
    removeAll(halvon.trustedNetworks, name);
}

void pause(HalvonSettings& halvon, double seconds, TimePoint now)
{
    // A running pause is extended, an ended or absent one starts from now. At 10:00, 1800 seconds
    // added to a pause until 10:30 gives 11:00; without that pause it gives 10:30. A non-finite
    // length leaves a running pause as it was.
    const TimePoint base = (halvon.pausedUntil && *halvon.pausedUntil > now) ? *halvon.pausedUntil : now;
    halvon.pausedUntil = plusSeconds(base, seconds);
}

TimePoint nextMorning(TimePoint now, const QTimeZone& zone)
{
    using namespace std::chrono;
    // Qt counts in milliseconds, so finer digits are dropped here. This value only finds the local
    // date; the comparison below uses the full time.
    const qint64 nowMs = duration_cast<milliseconds>(now.time_since_epoch()).count();
    if (zone.isValid()) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(nowMs, zone);
        // Day 0 is today: at 03:00 the result is 06:00 the same day. At exactly 06:00 the
        // candidate is not later than now, so tomorrow's is taken. The third day covers a tomorrow
        // that has no 06:00.
        for (int day = 0; day < 3; ++day) {
            const QDateTime morning(local.date().addDays(day), QTime(6, 0), zone);
            // Qt moves a time that falls into a clock change's gap; such a
            // day has no 06:00 and the next one is taken.
            if (!morning.isValid() || morning.time() != QTime(6, 0))
                continue;
            const TimePoint candidate{milliseconds(morning.toMSecsSinceEpoch())};
            if (candidate > now)
                return candidate;
        }
    }
    // Reached with an invalid time zone, or when no day above gave a usable morning, so the caller
    // still gets a time in the future.
    return now + hours(8);
}

// Sets the end outright, so unlike pause it can also shorten a running pause.
void pauseUntil(HalvonSettings& halvon, TimePoint end)
{
    halvon.pausedUntil = end;
}

void pauseSite(HalvonSettings& halvon, const std::string& host, double seconds, TimePoint now)
{
    // Counts from now even if the site is already paused: a pause until 11:00, set again at 10:00
    // for 600 seconds, ends at 10:10. A non-finite length stores now, which expirePauses treats as
    // ended.
    halvon.pausedSites[host] = plusSeconds(now, seconds);
}

void resumeSite(HalvonSettings& halvon, const std::string& host)
{
    // A host that is not paused is ignored.
    halvon.pausedSites.erase(host);
}

void expirePauses(HalvonSettings& halvon, TimePoint now)
{
    // A pause ends at its exact end time, not after it. This matches pause, which extends only an
    // end later than now.
    if (halvon.pausedUntil && *halvon.pausedUntil <= now)
        halvon.pausedUntil.reset();
    std::erase_if(halvon.pausedSites, [&](const auto& entry) { return entry.second <= now; });
}

} // namespace ovelix::HalvonModelEdits
