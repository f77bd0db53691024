#pragma once

#include "core/ActivityStats.h"
#include "core/AppSettings.h"
#include "core/Clock.h"
#include "core/Store.h"
#include "core/UpdateStatus.h"
#include "core/WebExtensionConfig.h"
#include "core/WebExtensionStatus.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ovelix {

// The store's documents besides the shared settings, offered to the filter-list
// compiler and to components that share the store's folder (a browser web
// extension above all); the application itself uses none of them. Every
// operation reads what it needs and writes it back at once; failures give the
// document's default on reading and are dropped on writing. The
// read-modify-write operations take no lock: a change another process writes
// between their read and their write is lost.
class StoreDocuments {
public:
    static constexpr const char* kStatusFile = "status.json";
    static constexpr const char* kStatsFile = "stats.json";
    static constexpr const char* kWebExtensionConfigFile = "webextension.json";
    static constexpr const char* kWebExtensionStatusFile = "webextension-status.json";
    static constexpr const char* kPickedRulesFile = "picked-rules.txt";

    // Counts added by one recordActivity() are kept within 0 to this.
    static constexpr std::int64_t kMaxActivityPerRecord = 1000;

    explicit StoreDocuments(Store store, const Clock& clock = SystemClock::shared());

    const Store& store() const { return m_store; }

    UpdateStatus loadStatus() const;
    void saveStatus(const UpdateStatus& status) const;

    std::optional<WebExtensionConfig> loadWebExtensionConfig() const;
    void saveWebExtensionConfig(const WebExtensionConfig& config) const;

    ActivityStats loadStats() const;
    void recordActivity(std::int64_t videoAdsRemoved, std::int64_t linksCleaned) const;
    void resetStats() const;

    WebExtensionStatus loadWebExtensionStatus() const;
    // Sets `lastSeen` to now, and `allWebsites` when a value is given.
    void markWebExtensionSeen(std::optional<bool> allWebsites) const;
    void clearAllWebsites() const;

    // Rules picked with an element picker, one per line, waiting to be moved
    // into the user rules. Reading gives the empty text for a file that is not
    // valid UTF-8; adding and removing keep such a file's readable lines and
    // set the file as it was aside (Store::kUnreadableSuffix) first.
    std::string readPickedRules() const;
    void addPickedRule(std::string rule) const;
    // Appends the picked rules that `settings.userRules` lacks and deletes the
    // file; true when there were any.
    bool removePickedRules(AppSettings& settings) const;

private:
    std::string pickedRulesToKeep() const;
    std::filesystem::path pickedRulesPath() const { return m_store.directory() / kPickedRulesFile; }

    Store m_store;
    const Clock& m_clock;
};

} // namespace ovelix
