#pragma once

#include "core/AppSettings.h"
#include "core/BlockerSlot.h"
#include "core/Clock.h"
#include "core/FilterCategory.h"
#include "core/Store.h"
#include "core/UpdateStatus.h"
#include "core/compiler/HttpSession.h"
#include "core/compiler/SafariConverter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ovelix {

// The blocker that receives the rules of a catalogue category.
BlockerSlot blockerSlot(FilterCategory category);

// The compiler's entry point: refreshes the enabled lists in the store's list
// cache, compiles the built-in rules, every cached list and the user's rules
// into the five blocker files, and keeps "status.json" and
// "webextension.json" current. Nothing here fails as a whole: every failure
// ends up in the returned status.
//
// `update` blocks its caller until it is done; run it off the UI thread. Its
// own steps run one at a time (two updates at once interleave between their
// downloads, and the last to save the status wins); downloads run on worker
// threads, a few at once.
class FilterUpdater {
public:
    enum class Mode {
        forceDownload,   // download every enabled list
        downloadIfStale, // download lists whose cache is missing or older than the interval
        cachedOnly,      // download nothing
    };

    // One list to fetch and compile.
    struct Source {
        std::string id;  // cache file name and status key
        std::string url;
        BlockerSlot slot = BlockerSlot::ads;
        bool blocksNavigation = false;

        bool operator==(const Source&) const = default;
    };

    using Progress = std::function<void(const std::string&)>;

    // Lists downloading at the same time; more wait for a free worker.
    static constexpr std::size_t kMaxConcurrentDownloads = 6;
    // Kept under the format's own limit of 150,000 rules a file.
    static constexpr std::int64_t kMaxRulesPerBlocker = 149000;

    // Without a session, the default libcurl one (30 s request and 120 s
    // whole-exchange time-outs, compressed answers, no cache or cookies).
    explicit FilterUpdater(Store store, std::shared_ptr<HttpSession> session = nullptr,
                           const Clock& clock = SystemClock::shared());

    const Store& store() const { return m_store; }
    HttpSession& session() const { return *m_session; }

    // One update for these settings. `progress` (when given) hears
    // "Downloaded <id>" after each finished download, in the order they
    // finish, then "Converting rules"; it is called on the updating thread.
    UpdateStatus update(const AppSettings& settings, Mode mode, const Progress& progress = {});

    // The catalogue's enabled lists in catalogue order, then the enabled
    // custom lists in the user's order.
    static std::vector<Source> sources(const AppSettings& settings);

    // Writes each slot's file when its bytes differ from what is on disk, and
    // records its rule and dropped counts in `status` either way.
    void writeBlockers(const std::map<BlockerSlot, BlockerOutput>& blockers, UpdateStatus& status) const;
    // Saves "webextension.json" when the configuration for these settings
    // differs from the stored one, with the next revision.
    void writeWebExtensionConfig(const AppSettings& settings) const;

    // Element-hiding rules for the video site's short-video shelves and links.
    static const std::string& shortVideoRules();

    static constexpr const char* kStatusFile = "status.json";
    static constexpr const char* kWebExtensionFile = "webextension.json";
    static constexpr const char* kNotDownloadedYet = "Not downloaded yet";
    static constexpr const char* kNotConverted = "The list could not be converted";

private:
    struct Finished {
        std::string id;
        std::optional<std::string> error;
    };

    void downloadLists(const std::vector<const Source*>& lists,
                       const std::function<void(Finished)>& onFinished) const;

    Store m_store;
    std::shared_ptr<HttpSession> m_session;
    const Clock& m_clock;
    // The updater's own steps run one at a time.
    mutable std::mutex m_steps;
};

} // namespace ovelix
