/*
 * Builds the table of filter lists on offer and answers queries about it. all() runs
 * buildCatalog() once and keeps the result; the queries by id, category and default state scan
 * that one table, so a new row shows up in them with no other change. Language choice works
 * differently: regionalListIDs() reads a separate table from language code to list id, and
 * languageNames() is a third, tied to the catalogue by nothing but the id strings. The two rule
 * texts at the end do not depend on these tables.
 */
#include "core/FilterCatalog.h"

#include "core/Text.h"

namespace ovelix {

namespace {

using C = FilterCategory;

// Home pages that several rows share; rows with one of their own spell it out.
constexpr const char* kUBlockAssets = "https://github.com/uBlockOrigin/uAssets";
constexpr const char* kEasyList = "https://easylist.to/";
constexpr const char* kAdGuardFilters = "https://github.com/AdguardTeam/AdguardFilters";

// Makes one entry from positional arguments. The two flags at the end are easy to mix up: the
// first says whether the list starts switched on, the second sets blocksNavigation and is false
// when left out. So ubo-badware passes true, true, oisd-nsfw passes false, true, and
// ubo-resource-abuse passes a single true.
FilterList row(const char* id, const char* name, const char* summary, C category, const char* url,
               const char* homepage, bool enabledByDefault, bool blocksNavigation = false)
{
    FilterList list;
    list.id = id;
    list.name = name;
    list.summary = summary;
    list.category = category;
    list.url = url;
    // The regional rows pass null, from which no string may be built, so their homepage keeps its
    // initial value.
    if (homepage)
        list.homepage = homepage;
    list.enabledByDefault = enabledByDefault;
    list.blocksNavigation = blocksNavigation;
    return list;
}

// Row order is the order that all() and lists() hand out, so the place of a new row matters. Ids
// must be unique, since entry() stops at the first match, and a regional row's id must be changed
// together with the two language tables that refer to it.
std::vector<FilterList> buildCatalog()
{
    const char* none = nullptr;
    return {
        row("easylist", "EasyList", "The primary ad-blocking list used by most blockers.", C::ads,
            "https://easylist.to/easylist/easylist.txt", kEasyList, true),
        row("ubo-filters", "uBlock filters", "Fixes and additions maintained by the uBlock Origin team.", C::ads,
            "https://ublockorigin.github.io/uAssets/filters/filters.txt", kUBlockAssets, true),
        row("ubo-unbreak", "uBlock filters \u2013 Unbreak", "Exceptions that repair sites broken by other lists.", C::ads,
            "https://ublockorigin.github.io/uAssets/filters/unbreak.txt", kUBlockAssets, true),
        row("ubo-quick-fixes", "uBlock filters \u2013 Quick fixes", "Fast-moving fixes for popular sites.", C::ads,
            "https://ublockorigin.github.io/uAssets/filters/quick-fixes.txt", kUBlockAssets, true),
        row("brenmoor", "Brenmoor's ad and tracking servers", "A compact list of ad and tracking hosts.", C::ads,
            "https://pgl.yoyo.org/adservers/serverlist.php?hostformat=adblockplus&showintro=1&mimetype=plaintext",
            "https://pgl.yoyo.org/adservers/", true),
        row("adguard-base", "AdGuard Base filter", "AdGuard's general ad-blocking list (large).", C::ads,
            "https://filters.adtidy.org/extension/ublock/filters/2.txt", kAdGuardFilters, false),
        row("easyprivacy", "EasyPrivacy", "Blocks trackers, web bugs and analytics.", C::privacy,
            "https://easylist.to/easylist/easyprivacy.txt", kEasyList, true),
        row("ubo-privacy", "uBlock filters \u2013 Privacy", "Additional tracker blocking from uBlock Origin.", C::privacy,
            "https://ublockorigin.github.io/uAssets/filters/privacy.txt", kUBlockAssets, true),
        row("adguard-tracking", "AdGuard Tracking Protection", "AdGuard's tracker list.", C::privacy,
            "https://filters.adtidy.org/extension/ublock/filters/3.txt", kAdGuardFilters, false),
        row("easylist-cookies", "EasyList \u2013 Cookie notices", "Hides cookie consent banners.", C::annoyances,
            "https://ublockorigin.github.io/uAssets/thirdparties/easylist-cookies.txt", kEasyList, false),
        row("easylist-newsletters", "EasyList \u2013 Newsletter notices", "Hides newsletter sign-up pop-ups.",
            C::annoyances, "https://ublockorigin.github.io/uAssets/thirdparties/easylist-newsletters.txt", kEasyList,
            false),
        row("easylist-social", "EasyList \u2013 Social widgets", "Removes share buttons and social embeds.",
            C::annoyances, "https://ublockorigin.github.io/uAssets/thirdparties/easylist-social.txt", kEasyList, false),
        row("easylist-annoyances", "EasyList \u2013 Other annoyances", "In-page pop-ups and other nuisances.",
            C::annoyances, "https://ublockorigin.github.io/uAssets/thirdparties/easylist-annoyances.txt", kEasyList,
            false),
        row("ubo-annoyances-cookies", "uBlock filters \u2013 Cookie notices", "uBlock Origin's cookie banner rules.",
            C::annoyances, "https://ublockorigin.github.io/uAssets/filters/annoyances-cookies.txt", kUBlockAssets,
            false),
        row("ubo-annoyances-others", "uBlock filters \u2013 Other annoyances", "uBlock Origin's general annoyance rules.",
            C::annoyances, "https://ublockorigin.github.io/uAssets/filters/annoyances-others.txt", kUBlockAssets, false),
        row("ubo-badware", "uBlock filters \u2013 Badware risks", "Sites known to distribute malware or scams.",
            C::security, "https://ublockorigin.github.io/uAssets/filters/badware.txt", kUBlockAssets, true, true),
        row("urlhaus", "URLhaus malicious URLs", "Active malware distribution domains.", C::security,
            "https://malware-filter.gitlab.io/malware-filter/urlhaus-filter-ag-online.txt",
            "https://gitlab.com/malware-filter/urlhaus-filter", true, true),
        row("phishing", "Phishing URL blocklist", "Known phishing domains.", C::security,
            "https://malware-filter.gitlab.io/malware-filter/phishing-filter-ag.txt",
            "https://gitlab.com/malware-filter/phishing-filter", true, true),
        row("ubo-resource-abuse", "uBlock filters \u2013 Resource abuse", "Browser-based crypto miners.", C::security,
            "https://ublockorigin.github.io/uAssets/filters/resource-abuse.txt", kUBlockAssets, true),
        row("oisd-nsfw", "OISD NSFW (small)", "Blocks adult sites in Safari.", C::parental,
            "https://nsfw-small.oisd.nl/", "https://oisd.nl/", false, true),
        row("easylist-germany", "EasyList Germany", "German-language sites.", C::regional,
            "https://easylist.to/easylistgermany/easylistgermany.txt", none, false),
        row("liste-fr", "Liste FR", "French-language sites.", C::regional,
            "https://easylist-downloads.adblockplus.org/liste_fr.txt", none, false),
        row("easylist-spanish", "EasyList Spanish", "Spanish-language sites.", C::regional,
            "https://easylist-downloads.adblockplus.org/easylistspanish.txt", none, false),
        row("easylist-italy", "EasyList Italy", "Italian-language sites.", C::regional,
            "https://easylist-downloads.adblockplus.org/easylistitaly.txt", none, false),
        row("easylist-portuguese", "EasyList Portuguese", "Portuguese-language sites.", C::regional,
            "https://easylist-downloads.adblockplus.org/easylistportuguese.txt", none, false),
        row("easylist-dutch", "EasyList Dutch", "Dutch-language sites.", C::regional,
            "https://easylist-downloads.adblockplus.org/easylistdutch.txt", none, false),
        row("easylist-polish", "EasyList Polish", "Polish-language sites.", C::regional,
            "https://easylist-downloads.adblockplus.org/easylistpolish.txt", none, false),
        row("ruadlist", "RuAdList", "Russian-language sites.", C::regional,
            "https://easylist-downloads.adblockplus.org/advblock.txt", none, false),
        row("easylist-china", "EasyList China", "Chinese-language sites.", C::regional,
            "https://easylist-downloads.adblockplus.org/easylistchina.txt", none, false),
        row("indianlist", "IndianList", "Sites in Indian languages.", C::regional,
            "https://easylist-downloads.adblockplus.org/indianlist.txt", none, false),
        row("koreanlist", "KoreanList", "Korean-language sites.", C::regional,
            "https://easylist-downloads.adblockplus.org/koreanlist.txt", none, false),
        row("abpindo", "ABPindo", "Indonesian-language sites.", C::regional,
            "https://easylist-downloads.adblockplus.org/abpindo.txt", none, false),
        row("easylist-hebrew", "EasyList Hebrew", "Hebrew-language sites.", C::regional,
            "https://raw.githubusercontent.com/easylist/EasyListHebrew/master/EasyListHebrew.txt", none, false),
        row("japanese", "Japanese filters (mirelka)", "Japanese-language sites.", C::regional,
            "https://filters.adtidy.org/extension/ublock/filters/7.txt", none, false),
    };
}

// Puts a line feed before each line but the first, which leaves none at the end: "a" and "b" give
// three characters. The test is on the text so far, not on a position, so empty strings at the
// start would leave no blank lines.
std::string joinLines(std::initializer_list<const char*> lines)
{
    std::string text;
    for (const char* line : lines) {
        if (!text.empty())
            text += '\n';
        text += line;
    }
    return text;
}

} // namespace

// C++ lets one thread build the static while others wait. The vector is const and lives until the
// program ends, so references to it, and the pointers from entry(), stay valid.
const std::vector<FilterList>& FilterCatalog::all()
{
    static const std::vector<FilterList> catalog = buildCatalog();
    return catalog;
}

// Case counts: "easylist" finds the first row, "EasyList" finds nothing. The pointer leads into
// the static table, so callers must not delete it, and they must test it for nullptr: ids of lists
// the user added start with "custom-", which no row here does.
const FilterList* FilterCatalog::entry(std::string_view id)
{
    for (const FilterList& list : all())
        if (list.id == id)
            return &list;
    return nullptr;
}

// Returns copies, so a caller may change the result without touching the table.
std::vector<FilterList> FilterCatalog::lists(FilterCategory category)
{
    std::vector<FilterList> result;
    for (const FilterList& list : all())
        if (list.category == category)
            result.push_back(list);
    return result;
}

// A set sorts its ids, so catalogue order is lost: "brenmoor" comes first here, although
// "easylist" heads the table.
FilterCatalog::IdSet FilterCatalog::defaultEnabledIDs()
{
    IdSet ids;
    for (const FilterList& list : all())
        if (list.enabledByDefault)
            ids.insert(list.id);
    return ids;
}

// Chosen by category, so a further parental row would join by itself. At present the set holds
// oisd-nsfw alone, which is off by default and so absent from defaultEnabledIDs().
FilterCatalog::IdSet FilterCatalog::adultListIDs()
{
    IdSet ids;
    for (const FilterList& list : all())
        if (list.category == FilterCategory::parental)
            ids.insert(list.id);
    return ids;
}

// Codes must be lower case and free of separators, because regionalListIDs() compares them with a
// lower-cased first piece; a key such as "pt-br" would never match. Several codes may share a
// list: the nine from "hi" to "pa" all lead to indianlist.
const std::vector<std::pair<std::string, std::string>>& FilterCatalog::regionalListByLanguage()
{
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"de", "easylist-germany"}, {"fr", "liste-fr"},        {"es", "easylist-spanish"},
        {"it", "easylist-italy"},   {"pt", "easylist-portuguese"}, {"nl", "easylist-dutch"},
        {"pl", "easylist-polish"},  {"ru", "ruadlist"},        {"zh", "easylist-china"},
        {"ko", "koreanlist"},       {"id", "abpindo"},         {"he", "easylist-hebrew"},
        {"ja", "japanese"},         {"hi", "indianlist"},      {"bn", "indianlist"},
        {"ta", "indianlist"},       {"te", "indianlist"},      {"mr", "indianlist"},
        {"gu", "indianlist"},       {"kn", "indianlist"},      {"ml", "indianlist"},
        {"pa", "indianlist"},
    };
    return table;
}

// Keyed by list id, so the nine codes that share indianlist need one entry. A new regional row
// needs a name here and a pair in regionalListByLanguage(); without the pair, no language selects
// it.
const std::map<std::string, std::string>& FilterCatalog::languageNames()
{
    static const std::map<std::string, std::string> names = {
        {"easylist-germany", "German"},     {"liste-fr", "French"},          {"easylist-spanish", "Spanish"},
        {"easylist-italy", "Italian"},      {"easylist-portuguese", "Portuguese"}, {"easylist-dutch", "Dutch"},
        {"easylist-polish", "Polish"},      {"ruadlist", "Russian"},         {"easylist-china", "Chinese"},
        {"koreanlist", "Korean"},           {"abpindo", "Indonesian"},       {"easylist-hebrew", "Hebrew"},
        {"japanese", "Japanese"},           {"indianlist", "Indian languages"},
    };
    return names;
}

// Unknown codes add nothing, and no codes give an empty set. The order of preference is not kept
// and repeats merge: "hi", "ta-IN" and "de-CH" give easylist-germany and indianlist.
FilterCatalog::IdSet FilterCatalog::regionalListIDs(const std::vector<std::string>& preferredLanguages)
{
    IdSet ids;
    for (const std::string& code : preferredLanguages) {
        const std::string lower = text::lowercased(code);
        // First non-empty piece between "-" and "_" separators.
        std::string piece;
        std::size_t start = 0;
        // For "-pt_br" the first pass finds the separator at 0, an empty piece, and moves start to
        // 1; the second finds one at 3 and takes "pt". An empty code, or one made of separators
        // alone, runs out of text and leaves piece empty, which matches no language.
        while (start <= lower.size()) {
            // With no separator left the search gives npos; the cap turns that into the end of the
            // text, so "de" yields its whole length.
            const std::size_t end = std::min(lower.find_first_of("-_", start), lower.size());
            if (end > start) {
                piece = lower.substr(start, end - start);
                break;
            }
            start = end + 1;
        }
        // The whole piece must match, so "deu" does not find "de". Each code stands in the table
        // once, which is why the search can stop at the first hit.
        for (const auto& [language, id] : regionalListByLanguage()) {
            if (language == piece) {
                ids.insert(id);
                break;
            }
        }
    }
    return ids;
}

// In this filter syntax "||host^" matches a host and its subdomains. The rules with $third-party
// apply just to requests made from other sites, so opening hotjar.com itself is not blocked, while
// its script on another page is.
const std::string& FilterCatalog::builtInRules()
{
    static const std::string rules = joinLines({
        "||doubleclick.net^",
        "||googlesyndication.com^",
        "||googleadservices.com^",
        "||adnxs.com^",
        "||taboola.com^",
        "||outbrain.com^",
        "||criteo.com^",
        "||pubmatic.com^",
        "||rubiconproject.com^",
        "||openx.net^",
        "||amazon-adsystem.com^",
        "||moatads.com^",
        "||adsrvr.org^",
        "||scorecardresearch.com^$third-party",
        "||quantserve.com^$third-party",
        "||hotjar.com^$third-party",
        "||mixpanel.com^$third-party",
        "||chartbeat.com^$third-party",
        "||crazyegg.com^$third-party",
        "||facebook.com/tr^$third-party",
    });
    return rules;
}

// The first four rules block requests by address; the others hide page elements on the two named
// domains. There "##" parts the domains from a CSS selector, so "###player-ads" is that mark
// followed by the id selector "#player-ads", and dropping one "#" would change its meaning. The
// :has() rules hide the container around an ad, not just the ad inside it.
const std::string& FilterCatalog::youtubeAdRules()
{
    static const std::string rules = joinLines({
        "||www.youtube.com/api/stats/ads",
        "||www.youtube.com/pagead/",
        "||www.youtube.com/ptracking",
        "||www.youtube.com/get_midroll_info",
        "youtube.com,youtube-nocookie.com###masthead-ad",
        "youtube.com,youtube-nocookie.com###player-ads",
        "youtube.com,youtube-nocookie.com##ytd-ad-slot-renderer",
        "youtube.com,youtube-nocookie.com##ytd-in-feed-ad-layout-renderer",
        "youtube.com,youtube-nocookie.com##ytd-banner-promo-renderer",
        "youtube.com,youtube-nocookie.com##ytd-statement-banner-renderer",
        "youtube.com,youtube-nocookie.com##ytd-promoted-sparkles-web-renderer",
        "youtube.com,youtube-nocookie.com##ytd-promoted-sparkles-text-search-renderer",
        "youtube.com,youtube-nocookie.com##ytd-promoted-video-renderer",
        "youtube.com,youtube-nocookie.com##ytd-compact-promoted-video-renderer",
        "youtube.com,youtube-nocookie.com##ytd-display-ad-renderer",
        "youtube.com,youtube-nocookie.com##ytd-action-companion-ad-renderer",
        "youtube.com,youtube-nocookie.com##ytd-player-legacy-desktop-watch-ads-renderer",
        "youtube.com,youtube-nocookie.com##ytd-video-masthead-ad-v3-renderer",
        "youtube.com,youtube-nocookie.com##ytd-primetime-promo-renderer",
        "youtube.com,youtube-nocookie.com##ytd-search-pyv-renderer",
        "youtube.com,youtube-nocookie.com##ytd-merch-shelf-renderer",
        "youtube.com,youtube-nocookie.com##ytd-mealbar-promo-renderer",
        "youtube.com,youtube-nocookie.com##ytd-engagement-panel-section-list-renderer[target-id=\"engagement-panel-ads\"]",
        "youtube.com,youtube-nocookie.com##.ytp-ad-overlay-container",
        "youtube.com,youtube-nocookie.com##.ytp-ad-progress-list",
        "youtube.com,youtube-nocookie.com##.ytp-suggested-action-badge",
        "youtube.com,youtube-nocookie.com##ytm-promoted-sparkles-web-renderer",
        "youtube.com,youtube-nocookie.com##ytd-rich-item-renderer:has(> #content > ytd-ad-slot-renderer)",
        "youtube.com,youtube-nocookie.com##ytd-rich-section-renderer:has(ytd-statement-banner-renderer)",
    });
    return rules;
}

} // namespace ovelix
