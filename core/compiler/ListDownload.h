#pragma once

#include "core/compiler/HttpSession.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovelix {

// Why a list could not be downloaded. `http` and `notAFilterList` are this
// system's own checks; `platform` carries the transport's or file system's
// own description unchanged.
struct DownloadError {
    enum class Kind { http, notAFilterList, platform };

    Kind kind = Kind::platform;
    long status = 0;          // for `http`
    std::string platformText; // for `platform`

    static DownloadError http(long status) { return { Kind::http, status, {} }; }
    static DownloadError notAFilterList() { return { Kind::notAFilterList, 0, {} }; }
    static DownloadError platform(std::string text) { return { Kind::platform, 0, std::move(text) }; }

    // The text stored in the list's status.
    std::string description() const;

    bool operator==(const DownloadError&) const = default;
};

// A list text, or why there is none.
struct Fetched {
    std::optional<std::string> text;
    DownloadError error; // meaningful only without a text

    bool ok() const { return text.has_value(); }
};

// Fetching one filter list with its includes into the list cache. Holds no
// state: every operation takes the session it downloads through, so several
// lists can download at once from different threads.
namespace ListDownload {

// A body of this many bytes or more is not a filter list; reading stops there.
inline constexpr std::size_t kMaxListBytes = 64 * 1024 * 1024;
// Only this many include lines of a list are fetched.
inline constexpr std::size_t kMaxIncludes = 40;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// One GET: the body as text when the answer is a 2xx status (or no HTTP at
// all, as for a file address), under the size limit, valid UTF-8 and not an
// HTML page.
Fetched fetch(const std::string& url, HttpSession& session);

// The list's own text followed by each include that could be fetched, as
// "\n! --- include: <path>\n<text>", as long as the whole stays under
// kMaxListBytes (an include that would take it past is left out). Fails only
// when the list itself does.
Fetched download(const std::string& url, HttpSession& session);

// The include paths of a list text that `download` fetches, in text order:
// of the active "!#include " lines, the trimmed paths that are not empty,
// hold neither "://" nor ".." and do not begin with "/", at most
// `kMaxIncludes`.
std::vector<std::string> includePaths(std::string_view text);

// The address of an include path, resolved as a relative reference against
// the list's address; none when it forms no valid address or leaves the
// list's site (another scheme, host or port).
std::optional<std::string> resolveInclude(const std::string& listUrl, const std::string& path);

// Downloads the list and replaces `cacheFile` atomically with the combined
// text. Returns none on success; on failure the old cache file stays.
std::optional<DownloadError> downloadToCache(const std::string& url, const std::filesystem::path& cacheFile,
                                             HttpSession& session);

} // namespace ListDownload

} // namespace ovelix
