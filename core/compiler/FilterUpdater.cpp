/*
 * Turns the settings into blocker files in one run: pick the enabled sources, download those the
 * mode asks for, convert the texts, then write the blockers, the status and the web extension's
 * configuration. The cache files link the two halves: downloads go into them and the conversion
 * reads the lists back from them, so a list whose download failed is still compiled when a
 * readable copy exists. One mutex covers the steps before and after the downloads and is released
 * while they run. Worker threads pass their results through a queue to the updating thread, which
 * alone changes the status.
 */
#include "core/compiler/FilterUpdater.h"

#include "core/AtomicFile.h"
#include "core/FilterCatalog.h"
#include "core/Saturating.h"
#include "core/WebExtensionConfig.h"
#include "core/compiler/CurlHttpSession.h"
#include "core/compiler/FilterListText.h"
#include "core/compiler/ListDownload.h"
#include "core/compiler/RegularFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

namespace ovelix {

namespace {

// A cache file holds a list and its includes, together under the download
// limit; a larger file (written before that bound) is not read.
constexpr std::size_t kMaxCacheBytes = ListDownload::kMaxListBytes;
// The refresh interval is capped here so that any stored number of hours
// gives a valid duration (about 114 years).
constexpr std::int64_t kMaxIntervalHours = 1000000;

// Any failure of stat gives none, which the update treats like a missing cache and so as a reason
// to download.
std::optional<TimePoint> modificationTime(const std::filesystem::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// True for a line that may hold a rule that cancels others: a "badfilter"
// rule (its options in any letter case) or an element-hiding exception
// ("#@" begins each of their separators). The first pass parses only these.
bool mayCancel(std::string_view line)
{
    if (line.find("#@") != std::string_view::npos)
        return true;
    constexpr std::string_view kOption = "badfilter";
    for (std::size_t at = line.find_first_of("bB"); at != std::string_view::npos;
         at = line.find_first_of("bB", at + 1)) {
        // Later positions leave even fewer characters, so none of them can match either.
        if (line.size() - at < kOption.size())
            return false;
        bool same = true;
        // Setting bit 0x20 lower-cases an ASCII letter, so "BadFilter" matches too. The comparison
        // starts at 1 because the search has already matched the first letter. The word also
        // counts inside an address: this test only picks lines to parse, and the parsed rule tells
        // what they are.
        for (std::size_t i = 1; i < kOption.size() && same; ++i)
            same = (line[at + i] | 0x20) == kOption[i];
        if (same)
            return true;
    }
    return false;
}

// The cache file's text, when it is a readable regular file of UTF-8 text.
std::optional<std::string> readCache(const std::optional<std::filesystem::path>& file)
{
    if (!file)
        return std::nullopt;
    RegularFile read = RegularFile::read(*file, kMaxCacheBytes);
    if (read.outcome != RegularFile::Outcome::read || !ListDownload::isValidUtf8(read.bytes))
        return std::nullopt;
    // A member of a local object is not moved implicitly on return; without the move the whole
    // text would be copied.
    return std::move(read.bytes);
}

UpdateStatus::ListStatus& entryFor(UpdateStatus& status, const std::string& id)
{
    // An existing entry keeps its contents; only a missing one is created, with default values.
    return status.lists.try_emplace(id).first->second;
}

} // namespace

BlockerSlot blockerSlot(FilterCategory category)
{
    // Several categories share a slot: parental lists join security, and regional lists join ads.
    // The return after the switch covers a value that matches no enumerator.
    switch (category) {
    case FilterCategory::ads: return BlockerSlot::ads;
    case FilterCategory::privacy: return BlockerSlot::privacy;
    case FilterCategory::annoyances: return BlockerSlot::annoyances;
    case FilterCategory::security: return BlockerSlot::security;
    case FilterCategory::parental: return BlockerSlot::security;
    case FilterCategory::regional: return BlockerSlot::ads;
    case FilterCategory::custom: return BlockerSlot::custom;
    }
    return BlockerSlot::custom;
}

// A null session is replaced here, so the other methods can dereference it unchecked. The clock is
// held by reference and must outlive the updater.
FilterUpdater::FilterUpdater(Store store, std::shared_ptr<HttpSession> session, const Clock& clock)
    : m_store(std::move(store))
    , m_session(session ? std::move(session) : std::make_shared<CurlHttpSession>())
    , m_clock(clock)
{
}

const std::string& FilterUpdater::shortVideoRules()
{
    // Built once and kept for the life of the program, so the returned reference stays valid. The
    // last rule has no newline; whoever appends more text must add one.
    static const std::string rules = "youtube.com##ytd-reel-shelf-renderer\n"
                                     "youtube.com##ytm-reel-shelf-renderer\n"
                                     "youtube.com##ytd-guide-entry-renderer:has(> a[title=\"Shorts\"])\n"
                                     "youtube.com##ytd-mini-guide-entry-renderer[aria-label=\"Shorts\"]\n"
                                     "youtube.com##ytm-pivot-bar-item-renderer:has(> .pivot-shorts)\n"
                                     "youtube.com##ytd-rich-shelf-renderer[is-shorts]\n"
                                     "youtube.com##ytd-rich-section-renderer:has(ytd-rich-shelf-renderer[is-shorts])";
    return rules;
}

std::vector<FilterUpdater::Source> FilterUpdater::sources(const AppSettings& settings)
{
    std::vector<Source> result;
    for (const FilterList& list : FilterCatalog::all()) {
        if (settings.enabledLists.contains(list.id))
            result.push_back({ list.id, list.url, blockerSlot(list.category), list.blocksNavigation });
    }
    for (const CustomFilterList& list : settings.customLists) {
        if (list.enabled)
            result.push_back({ list.id, list.url, BlockerSlot::custom, false });
    }
    return result;
}

// Calls onFinished once for each list, on the calling thread, in the order the downloads finish
// and with the queue's mutex released. The workers use this call's local variables by reference,
// so they are joined before it returns.
void FilterUpdater::downloadLists(const std::vector<const Source*>& lists,
                                  const std::function<void(Finished)>& onFinished) const
{
    if (lists.empty())
        return;
    std::mutex mutex;
    std::condition_variable finishedOne;
    std::deque<Finished> finished;
    std::size_t next = 0;

    const auto downloadOne = [this](const Source& source) {
        Finished result { source.id, std::nullopt };
        // An exception leaving a thread's function would end the process, so it becomes this
        // list's error and the worker goes on with the next list.
        try {
            const auto file = m_store.listFileURL(source.id);
            if (!file)
                result.error = "The list id cannot name a cache file";
            else if (const auto error = ListDownload::downloadToCache(source.url, *file, *m_session))
                result.error = error->description();
        } catch (const std::exception& e) {
            result.error = e.what();
        }
        return result;
    };
    const auto work = [&] {
        for (;;) {
            const Source* source = nullptr;
            {
                // The shared index gives each list to exactly one worker. With 8 lists and 6
                // workers, six start at once and the last two go to whichever workers are free
                // first.
                std::lock_guard lock(mutex);
                if (next >= lists.size())
                    return;
                source = lists[next++];
            }
            Finished result = downloadOne(*source);
            {
                std::lock_guard lock(mutex);
                finished.push_back(std::move(result));
            }
            finishedOne.notify_one();
        }
    };

    std::vector<std::thread> workers;
    const std::size_t count = std::min(kMaxConcurrentDownloads, lists.size());
    for (std::size_t i = 0; i < count; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break; // the workers that did start take every list
        }
    }
    // Here all results are queued before the loop below takes the first, so the callbacks come
    // only after the last download.
    if (workers.empty())
        work(); // no thread to spare: download here, one after the other

    // Each list yields one result, failed or not, so counting to the number of lists drains the
    // queue and then stops waiting.
    for (std::size_t taken = 0; taken < lists.size(); ++taken) {
        Finished result;
        {
            std::unique_lock lock(mutex);
            // The condition is tested before sleeping and after each wake-up, so a result queued
            // before the wait is not missed and a spurious wake-up does no harm.
            finishedOne.wait(lock, [&] { return !finished.empty(); });
            result = std::move(finished.front());
            finished.pop_front();
        }
        onFinished(std::move(result));
    }
    for (std::thread& worker : workers)
        worker.join();
}

UpdateStatus FilterUpdater::update(const AppSettings& settings, Mode mode, const Progress& progress)
{
    std::unique_lock steps(m_steps);
    // The stored status is the starting point, so lists that are not downloaded this time keep
    // their earlier times and errors.
    UpdateStatus status = m_store.load<UpdateStatus>(
        kStatusFile, [](const Json& json) { return UpdateStatus::decode(json); }, UpdateStatus::empty());
    const std::vector<Source> lists = sources(settings);
    std::set<std::string> ids;
    for (const Source& source : lists)
        ids.insert(source.id);
    // Only enabled lists keep an entry; disabling a list drops its history from the status.
    std::erase_if(status.lists, [&](const auto& entry) { return !ids.contains(entry.first); });

    if (!settings.protectionEnabled) {
        // Every blocker becomes the empty-blocker file; nothing is fetched.
        const ConversionResult empty = SafariConverter::convert({}, ConverterOptions {});
        writeBlockers(empty.blockers, status);
        m_store.save(status.encode(), kStatusFile);
        writeWebExtensionConfig(settings);
        return status;
    }

    // Zero or a negative number of hours counts as 1. The upper cap of 1,000,000 hours is 3.6e18
    // nanoseconds, which still fits a signed 64-bit count (about 9.2e18).
    const auto interval
        = std::chrono::hours(std::clamp<std::int64_t>(settings.autoUpdateHours, 1, kMaxIntervalHours));
    const TimePoint now = m_clock.now();
    // These pointers, like those in "cached" below, refer to elements of "lists", which must stay
    // unchanged until the conversion is over.
    std::vector<const Source*> toDownload;
    for (const Source& source : lists) {
        bool download = mode == Mode::forceDownload;
        if (mode == Mode::downloadIfStale) {
            const auto file = m_store.listFileURL(source.id);
            const auto modified = file ? modificationTime(*file) : std::nullopt;
            // A file exactly as old as the interval is still fresh. With 24 hours, a cache 24
            // hours old is kept and one a second older is downloaded.
            download = !modified || now - *modified > interval;
        }
        if (download)
            toDownload.push_back(&source);
    }

    // Downloads run without the steps' lock; each result is taken back under it.
    bool downloaded = false;
    // The callback below runs on this same thread and locks m_steps itself. A std::mutex is not
    // recursive, so the lock must be released first.
    steps.unlock();
    downloadLists(toDownload, [&](Finished result) {
        {
            std::lock_guard step(m_steps);
            UpdateStatus::ListStatus& entry = entryFor(status, result.id);
            if (result.error) {
                // A failure leaves the time of the last successful download in place; only a
                // success replaces it and clears the error.
                entry.error = std::move(result.error);
            } else {
                entry.downloaded = m_clock.now();
                entry.error.reset();
                downloaded = true;
            }
        }
        // Outside the lock, so a listener may start another update.
        if (progress)
            progress("Downloaded " + result.id);
    });
    if (progress)
        progress("Converting rules");
    steps.lock();

    // The optional parts are appended to one text, each after a newline so that its first rule
    // starts on a line of its own. The conversion views this string, so it must not change from
    // then on.
    std::string builtIn = FilterCatalog::builtInRules();
    if (settings.youtubeAdBlocking)
        builtIn += "\n" + FilterCatalog::youtubeAdRules();
    if (settings.youtubeHideShorts)
        builtIn += "\n" + shortVideoRules();

    ConverterOptions options;
    // The user's allowlist goes to the web extension instead.
    options.blockThirdPartyCookies = settings.blockThirdPartyCookies;
    options.maxRulesPerBlocker = kMaxRulesPerBlocker;
    options.selectorBatchSize = 100;

    // Lists without a readable cache add no rules; one seen for the first
    // time is marked as never downloaded.
    std::vector<const Source*> cached;
    for (const Source& source : lists) {
        // The text is read only to test it and is dropped at once; keeping it would hold all lists
        // in memory together.
        if (readCache(m_store.listFileURL(source.id))) {
            // Lists that already have an entry keep their own error, such as the reason a download
            // just failed, rather than the general one set below.
            cached.push_back(&source);
        } else if (!status.lists.contains(source.id)) {
            UpdateStatus::ListStatus entry;
            entry.error = kNotDownloadedYet;
            status.lists.emplace(source.id, std::move(entry));
        }
    }

    // The conversion reads each list twice, one list at a time (first the
    // rules that cancel others, then all of them), so that no list is held
    // parsed and at most one list's text is in memory. Should a list still
    // fail to convert, the conversion starts again without it and the list
    // carries the error: one list can never make every update fail.
    std::set<std::string> failed;
    ConversionResult result;
    // Each further round follows the addition of one list to "failed", and the rounds skip those
    // lists, so there are at most as many rounds as cached lists plus one. The conversion and the
    // counts are created anew each time, so nothing from an abandoned round remains.
    for (;;) {
        struct Counted {
            std::int64_t rules = 0;
            std::int64_t unsupported = 0;
            std::optional<std::string> version;
        };
        std::map<std::string, Counted> counted;
        // Names the list being read or converted, and is null during the built-in rules, the
        // user's rules and finish. The handler below uses it to tell which list to blame.
        const Source* current = nullptr;
        try {
            SafariConverter::Conversion conversion(options);
            const auto eachInput = [&](const auto& visit) {
                visit(nullptr, std::string_view(builtIn), BlockerSlot::ads, false);
                for (const Source* source : cached) {
                    if (failed.contains(source->id))
                        continue;
                    current = source;
                    const std::optional<std::string> text = readCache(m_store.listFileURL(source->id));
                    // The file is read afresh in each pass. Should it have become unreadable since
                    // the check above, the list counts as empty instead of stopping the update.
                    visit(source, text ? std::string_view(*text) : std::string_view(), source->slot,
                          source->blocksNavigation);
                    current = nullptr;
                }
                visit(nullptr, std::string_view(settings.userRules), BlockerSlot::custom, false);
            };
            // This pass must cover every input before the next one starts, because a rule may be
            // cancelled by a list that comes later. What the parser skips is not counted here, as
            // the second pass reads the same lines again.
            eachInput([&](const Source* source, std::string_view text, BlockerSlot, bool) {
                std::int64_t leftOut = 0;
                FilterListText::scan(
                    text, [&](ParsedRule&& rule) { leftOut += conversion.note(rule) ? 0 : 1; }, mayCancel);
                if (source)
                    counted[source->id].unsupported += leftOut;
            });
            eachInput([&](const Source* source, std::string_view text, BlockerSlot slot, bool blockDocuments) {
                std::int64_t rules = 0;
                std::int64_t unsupported = 0;
                const ParsedList parsed = FilterListText::scan(text, [&](ParsedRule&& rule) {
                    ++rules;
                    unsupported += conversion.add(rule, slot, blockDocuments) ? 0 : 1;
                });
                // The built-in and user rules have no source and therefore no entry in the status.
                if (!source)
                    return;
                Counted& list = counted[source->id];
                list.rules = rules;
                // What the parser skipped and what the converter left out.
                list.unsupported += parsed.unsupportedCount() + unsupported;
                list.version = parsed.version;
            });
            result = conversion.finish();
        } catch (const std::exception&) {
            // With no list to leave out, another round would meet the same failure, so the
            // exception goes to the caller.
            if (!current)
                throw;
            failed.insert(current->id);
            entryFor(status, current->id).error = kNotConverted;
            continue;
        }
        // Counts reach the status only after a complete round. A list left out of it keeps the
        // counts and version it had, beside its error.
        for (const auto& [id, list] : counted) {
            UpdateStatus::ListStatus& entry = entryFor(status, id);
            entry.rules = list.rules;
            entry.unsupported = list.unsupported;
            entry.version = list.version;
        }
        break;
    }

    writeBlockers(result.blockers, status);
    // The time moves only when at least one download succeeded; converting from the cache alone
    // leaves it as it was.
    if (downloaded)
        status.lastUpdate = m_clock.now();
    // Saved after the blockers are written, since that step puts their rule counts into the
    // status.
    m_store.save(status.encode(), kStatusFile);
    writeWebExtensionConfig(settings);
    return status;
}

// A slot absent from the map keeps both its file and its recorded counts.
void FilterUpdater::writeBlockers(const std::map<BlockerSlot, BlockerOutput>& blockers, UpdateStatus& status) const
{
    for (const BlockerSlot slot : kAllBlockerSlots) {
        const auto it = blockers.find(slot);
        if (it == blockers.end())
            continue;
        const BlockerOutput& output = it->second;
        const std::filesystem::path file = m_store.blockerFileURL(slot);
        // A file longer than the new text cannot equal it, so one byte beyond that size is as much
        // as the comparison can need: 10 new bytes give a limit of 11.
        const RegularFile current = RegularFile::read(file, output.json.size() + 1);
        // Unchanged bytes keep the file and its modification time.
        if (current.outcome != RegularFile::Outcome::read || current.bytes != output.json)
            AtomicFile::write(file, output.json);
        const std::string key(rawValue(slot));
        status.blockerRules[key] = output.ruleCount;
        status.droppedForLimit[key] = output.droppedForLimit;
    }
}

void FilterUpdater::writeWebExtensionConfig(const AppSettings& settings) const
{
    std::optional<WebExtensionConfig> previous;
    if (const auto json = m_store.loadJson(kWebExtensionFile))
        previous = WebExtensionConfig::decode(*json);
    // The new configuration starts with the stored revision, so that the comparison below turns on
    // the settings and not on the number. Without a stored one it starts at 0 and is saved as 1.
    WebExtensionConfig config(settings, previous ? previous->revision : 0);
    if (previous && *previous == config)
        return;
    // Stored revision 7 becomes 8 on a change; at the largest value the number stays there instead
    // of overflowing.
    config.revision = saturatingAdd(config.revision, 1);
    m_store.save(config.encode(), kWebExtensionFile);
}

} // namespace ovelix
