#pragma once

#include "app/shell/HalvonSettings.h"
#include "core/AppSettings.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QTimeZone;

namespace ovelix {

// The decisions behind the model's edit and pause operations, as plain
// functions over copies of the two records. Each edits the record it is
// given; the model stores the copy afterwards, so saving and pushing happen
// only on a real change. A returned message is the text the calling page
// shows under its field; none means the edit was made.
namespace HalvonModelEdits {

// The example domains of the two host prompts.
inline constexpr std::string_view kExampleBankDomain = "chase.com";
inline constexpr std::string_view kExampleDomain = "example.com";

std::optional<std::string> addHTTPSExclusion(HalvonSettings& halvon, std::string_view text);
std::optional<std::string> addAllowlistEntry(AppSettings& settings, std::string_view text);
std::optional<std::string> installUserscript(HalvonSettings& halvon, std::string_view text);
// The custom DNS service's address, spaces and tabs trimmed: refused unless it
// is an https:// address with a host (an empty one clears it).
std::optional<std::string> setCustomDNSAddress(HalvonSettings& halvon, std::string_view text);

// Removes every entry equal to `path`; true when one was removed.
bool removeExcludedApp(HalvonSettings& halvon, std::string_view path);

// The level is a preset already, or becomes the last preset whose lists are
// exactly the enabled lists, else standard; the preset is then applied.
AppSettings normalizedSettings(AppSettings value, const std::vector<std::string>& preferredLanguages);

bool isAutomaticRegionalList(const AppSettings& settings, std::string_view id,
                             const std::vector<std::string>& preferredLanguages);
// The settings with the language list switched on or off and the level
// applied again.
AppSettings withExtraLanguageList(AppSettings settings, const std::string& id, bool on,
                                  const std::vector<std::string>& preferredLanguages);

// Appends the current network when it is known and not yet trusted; true
// when it was appended.
bool trustNetwork(HalvonSettings& halvon, const std::optional<std::string>& currentNetwork);
void removeTrustedNetwork(HalvonSettings& halvon, std::string_view name);

// ---- pauses -------------------------------------------------------------

// Extends a running whole-app pause from its end, else pauses from now.
void pause(HalvonSettings& halvon, double seconds, TimePoint now);
// The coming 06:00:00 local time in `zone`, strictly after `now`; a day whose
// 06:00 does not exist (a clock change at that hour) is skipped. Eight hours
// from now when no such time is found.
TimePoint nextMorning(TimePoint now, const QTimeZone& zone);
void pauseUntil(HalvonSettings& halvon, TimePoint end);
void pauseSite(HalvonSettings& halvon, const std::string& host, double seconds, TimePoint now);
void resumeSite(HalvonSettings& halvon, const std::string& host);
// Clears the pauses whose end is not after `now`.
void expirePauses(HalvonSettings& halvon, TimePoint now);

} // namespace HalvonModelEdits

} // namespace ovelix
