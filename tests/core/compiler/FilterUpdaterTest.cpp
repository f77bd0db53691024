/*
 * Runs whole filter updates against a temporary folder, a scripted HTTP session and a virtual
 * clock, then reads back the files they leave. An update picks its sources from the settings,
 * fetches lists into cache files as the mode demands, compiles the cached texts and writes the
 * blockers, the status and the web extension config. Runs within one test share the store, so a
 * later run starts from the status, cache and config revision of the earlier one. Parallel
 * downloads are tested with a session that holds each request until the test opens its gate.
 */
#include "core/compiler/FilterUpdater.h"

#include "core/FilterCatalog.h"
#include "core/WebExtensionConfig.h"
#include "core/compiler/FilterListText.h"
#include "core/compiler/ListDownload.h"

#include "tests/support/FakeHttpSession.h"
#include "tests/support/HangLimit.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace ovelix {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpSession;
using test::TempDir;
using test::VirtualTime;
using Mode = FilterUpdater::Mode;

const std::string kEasyList = "easylist";
const std::string kPrivacy = "easyprivacy";
const std::string kBadware = "ubo-badware";

std::string urlOf(const std::string& id)
{
    // The lookup result is dereferenced unchecked, so the id must be one the catalogue knows.
    return FilterCatalog::entry(id)->url;
}

CustomFilterList custom(const std::string& id, const std::string& url, bool enabled = true)
{
    CustomFilterList list;
    list.id = id;
    list.name = id;
    list.url = url;
    list.enabled = enabled;
    return list;
}

// Modification time of a file, to the nanosecond.
std::optional<timespec> mtime(const std::filesystem::path& file)
{
    struct stat info {};
    // Empty when the file cannot be examined. Callers that dereference the result rely on the file
    // being there.
    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_mtim;
}

// Sets access and modification time alike. Staleness is judged against the virtual clock, while a
// freshly written file carries the system's time, so tests that depend on a file's age must call
// this after writing it.
void setMtime(const std::filesystem::path& file, TimePoint time)
{
    const auto since = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The time is split into whole seconds and the nanoseconds left over. The cast truncates
    // toward zero, so a time before the epoch with a fraction would give a negative nanosecond
    // part; pass later times only.
    const timespec stamp { seconds.count(), static_cast<long>((since - seconds) / 1ns) };
    const timespec times[2] = { stamp, stamp };
    // A fatal assertion leaves only this helper, not the calling test, and needs a function that
    // returns void.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Gives each test a fresh folder, clock and session, with two catalogue lists and one custom list
// enabled and served. Nothing is downloaded until a test calls `run`.
class FilterUpdaterTest : public ::testing::Test {
protected:
    FilterUpdaterTest()
    {
        settings.enabledLists = { kEasyList, kPrivacy };
        settings.customLists = { custom("mine", "https://example.org/mine.txt") };
        // This text gives two rules, one network and one hiding, and one unsupported line for the
        // unknown option. The "!" lines add to neither count.
        session->serve(urlOf(kEasyList), "! Title: EasyList\n! Version: 202601010000\n||ads.example^\n##.ad-banner\n"
                                         "||bad.example^$unknownoption\n! comment\n");
        session->serve(urlOf(kPrivacy), "! Last modified: yesterday\n||tracker.example^\n||pixel.example^$third-party\n");
        session->serve("https://example.org/mine.txt", "||mine.example^\n");
    }

    // Runs one update and collects its progress messages in order. With a null `progress` the
    // messages are dropped.
    UpdateStatus run(Mode mode, std::vector<std::string>* progress = nullptr)
    {
        return updater.update(settings, mode, [progress](const std::string& text) {
            if (progress)
                progress->push_back(text);
        });
    }

    // Dereferences the path unchecked, so it is meant for ids that the store accepts as file
    // names.
    std::filesystem::path cache(const std::string& id) const { return *store.listFileURL(id); }
    std::string blocker(BlockerSlot slot) const { return TempDir::read(store.blockerFileURL(slot)); }
    // Empty both when the file cannot be loaded and when its JSON does not decode as a config.
    std::optional<WebExtensionConfig> webExtension() const
    {
        const auto json = store.loadJson(FilterUpdater::kWebExtensionFile);
        return json ? WebExtensionConfig::decode(*json) : std::nullopt;
    }
    UpdateStatus savedStatus() const
    {
        const auto json = store.loadJson(FilterUpdater::kStatusFile);
        // A missing or undecodable status reads as a default one, so comparing it with the status
        // an update returned also shows that the file was really saved.
        return json ? UpdateStatus::decode(*json).value_or(UpdateStatus {}) : UpdateStatus {};
    }

    TempDir dir;
    // Members are built in the order they are declared: the store needs the folder's path, and the
    // updater needs the store, session and clock. Keep this order, which also removes the folder
    // last.
    Store store { dir.path() };
    VirtualTime time;
    std::shared_ptr<FakeHttpSession> session = std::make_shared<FakeHttpSession>();
    FilterUpdater updater { store, session, time };
    AppSettings settings = AppSettings::defaults();
};

TEST(FilterUpdaterSources, CatalogueListsInCatalogueOrderThenEnabledCustomLists)
{
    AppSettings settings;
    // The ids are given out of catalogue order on purpose, with one the catalogue lacks. That one
    // and the disabled custom list must drop out, which leaves five catalogue lists plus "b" and
    // "a", the custom ones in the order of the settings.
    settings.enabledLists = { kBadware, "oisd-nsfw", kEasyList, "liste-fr", kPrivacy, "not-in-catalogue" };
    settings.customLists = { custom("b", "https://b.example/l.txt"), custom("off", "https://o.example/l.txt", false),
        custom("a", "https://a.example/l.txt") };
    const auto sources = FilterUpdater::sources(settings);
    std::vector<std::string> ids;
    for (const auto& source : sources)
        ids.push_back(source.id);
    EXPECT_EQ(ids, (std::vector<std::string> { kEasyList, kPrivacy, kBadware, "oisd-nsfw", "liste-fr", "b", "a" }));
    // The last field is `blocksNavigation`, false for an ad list and true for the security list
    // below.
    EXPECT_EQ(sources[0], (FilterUpdater::Source { kEasyList, urlOf(kEasyList), BlockerSlot::ads, false }));
    EXPECT_EQ(sources[1].slot, BlockerSlot::privacy);
    EXPECT_EQ(sources[2].slot, BlockerSlot::security);
    EXPECT_TRUE(sources[2].blocksNavigation);
    EXPECT_EQ(sources[3].slot, BlockerSlot::security); // parental lists share the security blocker
    EXPECT_EQ(sources[4].slot, BlockerSlot::ads);      // regional lists go with the ads
    EXPECT_EQ(sources[5], (FilterUpdater::Source { "b", "https://b.example/l.txt", BlockerSlot::custom, false }));

    // There are more categories than blockers, so parental shares a slot with security and
    // regional shares one with ads. A changed mapping moves lists into another blocker and its
    // rule limit.
    const std::pair<FilterCategory, BlockerSlot> slots[] = {
        { FilterCategory::ads, BlockerSlot::ads }, { FilterCategory::privacy, BlockerSlot::privacy },
        { FilterCategory::annoyances, BlockerSlot::annoyances }, { FilterCategory::security, BlockerSlot::security },
        { FilterCategory::parental, BlockerSlot::security }, { FilterCategory::regional, BlockerSlot::ads },
        { FilterCategory::custom, BlockerSlot::custom },
    };
    for (const auto& [category, slot] : slots)
        EXPECT_EQ(blockerSlot(category), slot) << rawValue(category);
}

TEST(FilterUpdaterBuiltIn, ShortVideoRulesAreSevenHidingRulesForTheVideoSite)
{
    const ParsedList list = FilterListText::parse(FilterUpdater::shortVideoRules());
    // No skip of any kind is allowed, since a built-in rule the parser refused would otherwise go
    // missing unnoticed.
    EXPECT_TRUE(list.skipped.empty());
    ASSERT_EQ(list.rules.size(), 7u);
    for (const ParsedRule& rule : list.rules) {
        // Must stay fatal: `cosmetic()` is dereferenced on the next line and is of use only for a
        // cosmetic rule.
        ASSERT_TRUE(rule.isCosmetic()) << rule;
        EXPECT_EQ(rule.cosmetic()->ifDomains, (std::vector<std::string> { "youtube.com" })) << rule;
    }
}

TEST_F(FilterUpdaterTest, ForcedUpdateDownloadsCompilesAndRecordsEveryList)
{
    std::vector<std::string> progress;
    const UpdateStatus status = run(Mode::forceDownload, &progress);

    // Three downloads and one closing message for the conversion.
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress.back(), "Converting rules");
    std::vector<std::string> downloads(progress.begin(), progress.end() - 1);
    // Downloads run in parallel and report as they finish, so their order varies. Sorting makes
    // the comparison stable; only the closing message has a fixed place.
    std::sort(downloads.begin(), downloads.end());
    EXPECT_EQ(downloads, (std::vector<std::string> { "Downloaded easylist", "Downloaded easyprivacy", "Downloaded mine" }));

    // The virtual clock stands still during the run, so the stamps can be compared for equality.
    const TimePoint now = time.now();
    EXPECT_EQ(status.lastUpdate, now);
    UpdateStatus::ListStatus easylist;
    easylist.rules = 2;
    easylist.unsupported = 1;
    easylist.version = "202601010000";
    easylist.downloaded = now;
    EXPECT_EQ(status.lists.at(kEasyList), easylist);
    // The list has no "Version" header, so the text of "Last modified" is taken as it stands,
    // without being read as a date.
    EXPECT_EQ(status.lists.at(kPrivacy).version, "yesterday");
    EXPECT_EQ(status.lists.at(kPrivacy).rules, 2);
    EXPECT_EQ(status.lists.at("mine").rules, 1);
    EXPECT_EQ(status.lists.size(), 3u);

    // Each list lands in its blocker; the built-in rules in the ads one.
    EXPECT_NE(blocker(BlockerSlot::ads).find("ads\\\\.example"), std::string::npos);
    // No served list names this host, so finding it proves that the built-in rules were compiled
    // too. The four backslashes in these strings are two in the file: JSON's escape for the one
    // that makes the dot literal in the pattern.
    EXPECT_NE(blocker(BlockerSlot::ads).find("doubleclick\\\\.net"), std::string::npos);
    EXPECT_NE(blocker(BlockerSlot::privacy).find("tracker\\\\.example"), std::string::npos);
    EXPECT_NE(blocker(BlockerSlot::custom).find("mine\\\\.example"), std::string::npos);
    // Slots without any list, such as annoyances, must still have an entry, so that readers can
    // look up each slot.
    for (const BlockerSlot slot : kAllBlockerSlots) {
        EXPECT_TRUE(status.blockerRules.contains(std::string(rawValue(slot))));
        EXPECT_EQ(status.droppedForLimit.at(std::string(rawValue(slot))), 0);
    }
    EXPECT_GT(status.blockerRules.at("ads"), 20);
    EXPECT_EQ(savedStatus(), status);
    EXPECT_EQ(TempDir::read(cache("mine")), "||mine.example^\n");

    const auto config = webExtension();
    ASSERT_TRUE(config.has_value());
    // With no earlier config in the folder, the revision starts at 1.
    EXPECT_EQ(config->revision, 1);
    EXPECT_TRUE(config->enabled);
}

// The list's status counts every rule left out: those the parser skips and
// those the converter cannot express.
TEST_F(FilterUpdaterTest, EveryRuleLeftOutIsCountedInTheListsStatus)
{
    session->serve("https://example.org/mine.txt",
        "||mine.example^\n/ads(banner/\n@@||mine.example/story$generichide\n||x.example^$unknownoption\n"
        "mine.example,~sub.mine.example##.ad\n");
    const UpdateStatus status = run(Mode::forceDownload);
    // The two counts overlap. Of five lines the parser skips one for its unknown option and keeps
    // four as rules; the converter then refuses two of those four. That gives 4 rules and 1 + 2 =
    // 3 unsupported, not a split of five.
    EXPECT_EQ(status.lists.at("mine").rules, 4);
    EXPECT_EQ(status.lists.at("mine").unsupported, 3);
}

// Lists are converted in two passes, the first reading only the rules that
// cancel others: those still cancel, whatever the case of their options, and
// from a list that comes after the rules they cancel.
TEST_F(FilterUpdaterTest, CancellingRulesInAnyListStillCancel)
{
    session->serve(urlOf(kEasyList), "||gone.example^\n||kept.example^\n##.gone\n##.kept\n");
    // The odd capitals in "BadFilter" are deliberate: a first pass that looked for the lower-case
    // spelling only would miss this rule and leave the network rule standing.
    session->serve("https://example.org/mine.txt", "||gone.example^$BadFilter\n#@#.gone\n");
    settings.customLists = { custom("mine", "https://example.org/mine.txt") };
    run(Mode::forceDownload);
    const std::string ads = blocker(BlockerSlot::ads);
    // Both the host and the selector contain "gone", so one search covers the network rule and the
    // hiding rule.
    EXPECT_EQ(ads.find("gone"), std::string::npos);
    EXPECT_NE(ads.find("kept\\\\.example"), std::string::npos);
    EXPECT_NE(ads.find(".kept"), std::string::npos);
}

// A cache file larger than one download may bring (left by an earlier
// version, which let a list's includes add up to forty times that) is not
// read: the update goes on without it, in every mode.
TEST_F(FilterUpdaterTest, ACacheLargerThanADownloadIsNotReadAndNothingFails)
{
    // The filler is one long comment line that alone reaches the limit. Were the file read, the
    // rule after it would parse and the count below would be 1 instead of 0.
    std::string huge(ListDownload::kMaxListBytes, '!');
    huge += "\n||huge.example^\n";
    TempDir::write(cache("mine"), huge);
    for (const Mode mode : { Mode::cachedOnly, Mode::downloadIfStale }) {
        // A current time makes the file fresh, so `downloadIfStale` does not fetch the list and
        // replace the oversized file with a good one.
        setMtime(cache("mine"), time.now());
        const UpdateStatus status = run(mode);
        EXPECT_EQ(status.lists.at("mine").error, FilterUpdater::kNotDownloadedYet);
        EXPECT_EQ(status.lists.at("mine").rules, 0);
        EXPECT_EQ(blocker(BlockerSlot::custom).find("huge"), std::string::npos);
    }
}

TEST_F(FilterUpdaterTest, UserRulesAndCookieSettingReachTheConverter)
{
    settings.userRules = "||user.example^\n@@||allowed.example^";
    settings.blockThirdPartyCookies = true;
    settings.youtubeHideShorts = true;
    // Nothing is cached and nothing is fetched, so whatever the blockers hold comes from the
    // settings and the built-in rules.
    const UpdateStatus status = run(Mode::cachedOnly);
    EXPECT_NE(blocker(BlockerSlot::custom).find("user\\\\.example"), std::string::npos);
    EXPECT_NE(blocker(BlockerSlot::privacy).find("block-cookies"), std::string::npos);
    EXPECT_NE(blocker(BlockerSlot::ads).find("ytd-reel-shelf-renderer"), std::string::npos);
    // The user's rules get no list status.
    EXPECT_FALSE(status.lists.contains("user"));

    settings.youtubeAdBlocking = false;
    settings.youtubeHideShorts = false;
    run(Mode::cachedOnly);
    EXPECT_EQ(blocker(BlockerSlot::ads).find("ytd-reel-shelf-renderer"), std::string::npos);
    EXPECT_EQ(blocker(BlockerSlot::ads).find("masthead-ad"), std::string::npos);
}

TEST_F(FilterUpdaterTest, ListsThatBlockNavigationAlsoBlockPageLoads)
{
    settings.enabledLists = { kBadware };
    settings.customLists.clear();
    const std::string text = "||malware.example^\n||phish.example^$third-party\n";
    session->serve(urlOf(kBadware), text);
    run(Mode::forceDownload);

    // The expected JSON is built by calling the converter directly. The rule limit must equal the
    // updater's, or the two outputs could differ for a reason that has nothing to do with
    // navigation.
    ConverterOptions options;
    options.maxRulesPerBlocker = FilterUpdater::kMaxRulesPerBlocker;
    const auto security = [&](bool blockDocuments) {
        const ConverterSource source { BlockerSlot::security, FilterListText::parse(text).rules, blockDocuments };
        return SafariConverter::convert(std::vector { source }, options).blockers.at(BlockerSlot::security).json;
    };
    // Guards the comparison below: if the flag made no difference for this text, a match would say
    // nothing about whether the updater passed it on.
    ASSERT_NE(security(true), security(false));
    EXPECT_EQ(blocker(BlockerSlot::security), security(true));
}

TEST_F(FilterUpdaterTest, AProgressListenerMayStartAnotherUpdate)
{
    int nested = 0;
    const UpdateStatus status = updater.update(settings, Mode::forceDownload, [&](const std::string& text) {
        // Only the first message starts the inner update, which has no listener of its own. An
        // updater that called its listener while holding a lock that `update` also takes would
        // hang here.
        if (nested++ == 0)
            updater.update(settings, Mode::cachedOnly);
    });
    // Three downloads and the conversion of the outer update; the inner one adds none.
    EXPECT_EQ(nested, 4);
    // The outer update saved last, with every download in it.
    EXPECT_EQ(savedStatus(), status);
    // The inner update may have run before this list was cached and marked it as not downloaded.
    // That mark must not survive in the outer result.
    EXPECT_EQ(status.lists.at(kEasyList).error, std::nullopt);
}

TEST_F(FilterUpdaterTest, CachedOnlyWithAnEmptyCacheMarksNewListsNotDownloaded)
{
    // One list has an earlier status with an error, the others have none. Without a cached text
    // the known entry is carried over whole, with its 12 rules and its HTTP error, and only the
    // unknown lists get "Not downloaded yet".
    UpdateStatus earlier;
    UpdateStatus::ListStatus known;
    known.rules = 12;
    known.error = "Server returned HTTP 500";
    earlier.lists[kPrivacy] = known;
    earlier.lastUpdate = time.now() - 48h;
    store.save(earlier.encode(), FilterUpdater::kStatusFile);

    std::vector<std::string> progress;
    const UpdateStatus status = run(Mode::cachedOnly, &progress);
    EXPECT_TRUE(session->requests().empty());
    EXPECT_EQ(progress, std::vector<std::string> { "Converting rules" });
    UpdateStatus::ListStatus missing;
    missing.error = "Not downloaded yet";
    EXPECT_EQ(status.lists.at(kEasyList), missing);
    EXPECT_EQ(status.lists.at("mine"), missing);
    EXPECT_EQ(status.lists.at(kPrivacy), known);
    // A run that downloads nothing must not move the time of the last update.
    EXPECT_EQ(status.lastUpdate, earlier.lastUpdate);
    // Only the built-in rules (20, plus the video-site ones) and no list's.
    EXPECT_EQ(blocker(BlockerSlot::ads).find("ads\\\\.example"), std::string::npos);
    EXPECT_GE(status.blockerRules.at("ads"), 20);
    EXPECT_EQ(status.blockerRules.at("custom"), 0);
}

TEST_F(FilterUpdaterTest, FailedDownloadsKeepTheirErrorAndOlderCopiesStillCompile)
{
    // Start with a usable older copy and a matching status, so that what a failed download must
    // preserve can be told from what it must change.
    TempDir::write(cache(kEasyList), "! Version: old\n||old.example^\n||older.example^\n");
    UpdateStatus earlier;
    earlier.lastUpdate = time.now() - 72h;
    UpdateStatus::ListStatus easylist;
    easylist.downloaded = time.now() - 72h;
    earlier.lists[kEasyList] = easylist;
    store.save(earlier.encode(), FilterUpdater::kStatusFile);

    // Three different failures: a page that is no filter list, an HTTP error and a failed
    // transfer.
    session->serve(urlOf(kEasyList), "<!doctype html><p>maintenance</p>");
    session->serve(urlOf(kPrivacy), "", 404);
    session->fail("https://example.org/mine.txt", "The request timed out.");
    const UpdateStatus status = run(Mode::forceDownload);

    EXPECT_EQ(status.lastUpdate, earlier.lastUpdate); // nothing downloaded
    const auto& list = status.lists.at(kEasyList);
    // The entry mixes two sources: the error comes from the failed attempt, while the rule count
    // and version come from compiling the older copy and the download time stays that of 72 hours
    // ago.
    EXPECT_EQ(list.error, "The file is not a filter list");
    EXPECT_EQ(list.downloaded, easylist.downloaded);
    EXPECT_EQ(list.rules, 2);
    EXPECT_EQ(list.version, "old");
    EXPECT_EQ(status.lists.at(kPrivacy).error, "Server returned HTTP 404");
    EXPECT_EQ(status.lists.at(kPrivacy).rules, 0);
    EXPECT_EQ(status.lists.at("mine").error, "The request timed out.");
    EXPECT_NE(blocker(BlockerSlot::ads).find("older\\\\.example"), std::string::npos);
    EXPECT_EQ(TempDir::read(cache(kEasyList)), "! Version: old\n||old.example^\n||older.example^\n");

    // The next good download clears the error.
    session->serve(urlOf(kEasyList), "||new.example^");
    // Moves the clock so that a new stamp differs from the one of the failed run.
    time.advance(1h);
    const UpdateStatus next = run(Mode::forceDownload);
    EXPECT_EQ(next.lists.at(kEasyList).error, std::nullopt);
    EXPECT_EQ(next.lists.at(kEasyList).downloaded, time.now());
    // One successful list is enough to move the overall time, although the other two still fail.
    EXPECT_EQ(next.lastUpdate, time.now());
    EXPECT_EQ(next.lists.at(kPrivacy).error, "Server returned HTTP 404");
}

TEST_F(FilterUpdaterTest, DownloadsOnlyStaleListsWhenAsked)
{
    // The custom list has no cache file and would be requested in every case.
    settings.customLists.clear();
    struct Case {
        const char* name;
        std::int64_t hours;
        std::optional<std::chrono::seconds> easylistAge; // none: no cache file
        std::chrono::seconds privacyAge;
        std::vector<std::string> expected;
    };
    // A list is fetched when its age is greater than the interval, which is at least one hour.
    // With 0 hours, 3600 s is still fresh and 3601 s is stale. A negative age puts the file's time
    // ahead of the clock. The largest hour count would overflow when turned into seconds, so it
    // must count as an interval nothing outlasts.
    const Case cases[] = {
        { "missing cache", 24, std::nullopt, 1h, { urlOf(kEasyList) } },
        { "age equal to the interval is fresh", 24, 24h, 24h + 1s, { urlOf(kPrivacy) } },
        { "zero hours count as one", 0, 3600s, 3601s, { urlOf(kPrivacy) } },
        { "negative hours count as one", -5, 59min, 2h, { urlOf(kPrivacy) } },
        { "a file from the future is fresh", 1, -5h, 0s, {} },
        { "huge intervals do not overflow", std::numeric_limits<std::int64_t>::max(), 100000h, 1s, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case leaves a file behind, and the case without an age needs it gone.
        std::filesystem::remove(cache(kEasyList));
        if (c.easylistAge) {
            TempDir::write(cache(kEasyList), "||cached.example^");
            setMtime(cache(kEasyList), time.now() - *c.easylistAge);
        }
        TempDir::write(cache(kPrivacy), "||cached.example^");
        setMtime(cache(kPrivacy), time.now() - c.privacyAge);
        settings.autoUpdateHours = c.hours;
        // Requests pile up over the session's life, and the comparison below expects those of this
        // case alone.
        session->clearRequests();
        run(Mode::downloadIfStale);
        EXPECT_EQ(session->requests(), c.expected);
    }
}

TEST_F(FilterUpdaterTest, DisabledListsLoseTheirStatusButKeepTheirCache)
{
    run(Mode::forceDownload);
    // Both lists were downloaded a moment ago, so only the changed settings can remove their rules
    // and status.
    settings.enabledLists = { kEasyList };
    settings.customLists[0].enabled = false;
    const UpdateStatus status = run(Mode::cachedOnly);
    EXPECT_EQ(status.lists.size(), 1u);
    EXPECT_TRUE(status.lists.contains(kEasyList));
    // The kept text lets a list that is enabled again be compiled without a new download.
    EXPECT_TRUE(std::filesystem::exists(cache(kPrivacy)));
    EXPECT_TRUE(std::filesystem::exists(cache("mine")));
    EXPECT_EQ(blocker(BlockerSlot::privacy).find("tracker\\\\.example"), std::string::npos);
}

TEST_F(FilterUpdaterTest, ProtectionOffWritesEmptyBlockersWithoutDownloading)
{
    const UpdateStatus before = run(Mode::forceDownload);
    session->clearRequests();
    settings.protectionEnabled = false;
    // Without this step a wrongly renewed `lastUpdate` would equal the old one and go unnoticed.
    time.advance(1h);
    std::vector<std::string> progress;
    const UpdateStatus status = run(Mode::forceDownload, &progress);

    EXPECT_TRUE(session->requests().empty());
    EXPECT_TRUE(progress.empty());
    // The empty output is taken from the converter with no sources, so the test does not depend on
    // how it writes an empty blocker.
    const ConversionResult empty = SafariConverter::convert({}, ConverterOptions {});
    for (const BlockerSlot slot : kAllBlockerSlots) {
        EXPECT_EQ(blocker(slot), empty.blockers.at(slot).json) << rawValue(slot);
        EXPECT_EQ(status.blockerRules.at(std::string(rawValue(slot))), 0);
    }
    // Turning protection off empties the blockers but keeps what is known about the lists.
    EXPECT_EQ(status.lastUpdate, before.lastUpdate);
    EXPECT_EQ(status.lists, before.lists);
    const auto config = webExtension();
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(config->enabled);
    // The config changed from enabled to disabled, so its revision goes from 1 to 2.
    EXPECT_EQ(config->revision, 2);
}

TEST_F(FilterUpdaterTest, UpdatesThatChangeNothingTouchNoOutputFile)
{
    run(Mode::forceDownload);
    // Back-date every output so a rewrite would show.
    std::vector<std::filesystem::path> outputs = { dir / FilterUpdater::kWebExtensionFile };
    for (const BlockerSlot slot : kAllBlockerSlots)
        outputs.push_back(store.blockerFileURL(slot));
    std::vector<timespec> stamps;
    for (const auto& file : outputs) {
        setMtime(file, TimePoint(std::chrono::seconds(1700000000)));
        // The stamp is read back rather than reused, because a file system may store times more
        // coarsely than they were set.
        stamps.push_back(*mtime(file));
    }
    const std::string webBytes = TempDir::read(outputs[0]);

    run(Mode::cachedOnly);
    run(Mode::cachedOnly);
    for (std::size_t i = 0; i < outputs.size(); ++i)
        EXPECT_TRUE(sameTime(*mtime(outputs[i]), stamps[i])) << outputs[i];
    EXPECT_EQ(TempDir::read(outputs[0]), webBytes);

    // A changed setting rewrites exactly what it changes.
    settings.allowlist = { "example.com" };
    run(Mode::cachedOnly);
    EXPECT_EQ(webExtension()->revision, 2);
    for (std::size_t i = 1; i < outputs.size(); ++i)
        EXPECT_TRUE(sameTime(*mtime(outputs[i]), stamps[i])) << outputs[i];
}

TEST_F(FilterUpdaterTest, BadDocumentsAndOddFilesAreReplacedOrSkipped)
{
    TempDir::write(dir / FilterUpdater::kStatusFile, "{not json");
    // Valid JSON, but without a revision to continue from, so the new config starts again at 1.
    TempDir::write(dir / FilterUpdater::kWebExtensionFile, "{\"enabled\":true}");
    TempDir::write(store.blockerFileURL(BlockerSlot::annoyances), "[stale]");
    // A FIFO in the cache is never opened for reading (it would wait forever).
    ASSERT_EQ(::mkfifo(cache(kEasyList).c_str(), 0600), 0);
    // The byte C3 opens a two-byte sequence that "(" cannot complete, so the text is not valid
    // UTF-8 and the cache counts as missing.
    TempDir::write(cache(kPrivacy), "||invalid\xC3(utf8.example^");

    // Only cached files are used here; a download would replace the odd ones before they could be
    // read.
    const UpdateStatus status = run(Mode::cachedOnly);
    EXPECT_EQ(status.lists.at(kEasyList).error, "Not downloaded yet");
    EXPECT_EQ(status.lists.at(kPrivacy).error, "Not downloaded yet");
    EXPECT_EQ(webExtension()->revision, 1);
    EXPECT_EQ(blocker(BlockerSlot::annoyances),
        SafariConverter::convert({}, ConverterOptions {}).blockers.at(BlockerSlot::annoyances).json);
    EXPECT_EQ(savedStatus(), status);
}

// A session that holds every request until the test lets it through.
class GatedSession final : public HttpSession {
public:
    HttpResult get(const std::string& url, std::size_t) override
    {
        std::unique_lock lock(m_mutex);
        ++m_inFlight;
        m_maxInFlight = std::max(m_maxInFlight, m_inFlight);
        m_changed.notify_all();
        // Waiting releases the mutex, which lets further requests enter and be counted. A gate may
        // be opened before its request arrives, since the open addresses are remembered.
        m_changed.wait(lock, [&] { return m_open.contains(url) || m_openAll; });
        --m_inFlight;
        ++m_done;
        m_changed.notify_all();
        // The body is a rule made from the last part of the address: one ending in "/l3" gives
        // "||l3.example^".
        return HttpResult::response(200, "||" + url.substr(url.rfind('/') + 1) + ".example^");
    }
    void open(const std::string& url)
    {
        std::lock_guard lock(m_mutex);
        m_open.insert(url);
        m_changed.notify_all();
    }
    void openAll()
    {
        std::lock_guard lock(m_mutex);
        m_openAll = true;
        m_changed.notify_all();
    }
    // Waits (boundedly) until `done` requests were answered and `held` are
    // being held.
    bool waitFor(int done, int held)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, test::kHangLimit, [&] { return m_done == done && m_inFlight == held; });
    }
    int maxInFlight()
    {
        std::lock_guard lock(m_mutex);
        return m_maxInFlight;
    }

private:
    // Guards all the fields below.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<std::string> m_open;
    bool m_openAll = false;
    int m_inFlight = 0;
    int m_done = 0;
    // The highest number of requests held at once, which is never lowered, so it can be checked
    // after the run has ended.
    int m_maxInFlight = 0;
};

TEST(FilterUpdaterDownloads, RunAFewAtOnceAndReportInTheOrderTheyFinish)
{
    TempDir dir;
    VirtualTime time;
    auto session = std::make_shared<GatedSession>();
    FilterUpdater updater(Store(dir.path()), session, time);
    AppSettings settings;
    settings.enabledLists.clear();
    for (int i = 0; i < 10; ++i)
        settings.customLists.push_back(custom("l" + std::to_string(i), "http://127.0.0.1:9/l" + std::to_string(i)));

    std::mutex progressMutex;
    std::vector<std::string> progress;
    // The update blocks while its requests are held, so it needs its own thread while the test
    // works the gates.
    std::thread run([&] {
        updater.update(settings, Mode::forceDownload, [&](const std::string& text) {
            std::lock_guard lock(progressMutex);
            progress.push_back(text);
        });
    });
    const int most = static_cast<int>(FilterUpdater::kMaxConcurrentDownloads);
    // Waits until the pool is full. The steps below need "l3" in the first batch and enough lists
    // to refill the pool twice, so with ten lists in order they suit a limit from 4 to 8.
    ASSERT_TRUE(session->waitFor(0, most));
    // Let later ones finish first; each frees a worker for the next list.
    session->open("http://127.0.0.1:9/l3");
    // One answered and the pool full again means the freed worker has gone on to its next list.
    // Waiting for that before opening "l1" keeps the two messages in a known order.
    ASSERT_TRUE(session->waitFor(1, most));
    session->open("http://127.0.0.1:9/l1");
    ASSERT_TRUE(session->waitFor(2, most));
    session->openAll();
    // Once the thread has ended no listener can run, so `progress` is read below without the lock.
    run.join();

    EXPECT_EQ(session->maxInFlight(), static_cast<int>(FilterUpdater::kMaxConcurrentDownloads));
    // Ten lists and the closing message. The lists released together may finish in any order, so
    // only the first two and the last message are checked by position.
    ASSERT_EQ(progress.size(), 11u);
    EXPECT_EQ(progress[0], "Downloaded l3");
    EXPECT_EQ(progress[1], "Downloaded l1");
    EXPECT_EQ(progress.back(), "Converting rules");
}

} // namespace
} // namespace ovelix
