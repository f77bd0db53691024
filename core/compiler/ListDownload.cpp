#include "core/compiler/ListDownload.h"

#include "core/AtomicFile.h"
#include "core/Text.h"
#include "core/compiler/Preprocessor.h"

#include <curl/curl.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <cstring>
#include <memory>

namespace ovelix {

namespace {

constexpr std::string_view kIncludePrefix = "!#include ";
// How much of the start of a text is searched for an HTML marker, in
// user-perceived characters.
constexpr int kHtmlProbeCharacters = 300;

} // namespace

bool ListDownload::isValidUtf8(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Eight ASCII bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= size)
            break;
        const unsigned char b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0)
                low = 0xA0;
            else if (b == 0xED)
                high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0)
                low = 0x90;
            else if (b == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (i + length > size || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (std::size_t k = 2; k < length; ++k)
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

namespace {

// The first `count` user-perceived characters of a valid UTF-8 text.
std::string_view leadingCharacters(std::string_view text, int count)
{
    // Pure ASCII without a carriage return: one byte per character.
    const std::size_t probe = std::min<std::size_t>(text.size(), static_cast<std::size_t>(count) + 1);
    bool simple = true;
    for (std::size_t i = 0; i < probe && simple; ++i)
        simple = static_cast<unsigned char>(text[i]) < 0x80 && text[i] != '\r';
    if (simple)
        return text.substr(0, std::min<std::size_t>(text.size(), static_cast<std::size_t>(count)));

    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters) {
        utext_close(utext);
        return text.substr(0, std::min<std::size_t>(text.size(), static_cast<std::size_t>(count)));
    }
    characters->setText(utext, status);
    int32_t end = 0;
    for (int i = 0; i < count; ++i) {
        const int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE)
            break;
        end = next;
    }
    utext_close(utext);
    // Indexes of a UTF-8 UText are byte offsets.
    return text.substr(0, static_cast<std::size_t>(end));
}

bool looksLikeHtml(std::string_view text)
{
    const std::string head = text::lowercased(leadingCharacters(text, kHtmlProbeCharacters));
    return head.find("<!doctype html") != std::string::npos || head.find("<html") != std::string::npos;
}

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Part of a parsed address, lower-cased where case does not matter; empty
// when the part is missing.
std::string urlPart(CURLU* url, CURLUPart part)
{
    char* value = nullptr;
    if (curl_url_get(url, part, &value, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK || !value)
        return {};
    std::string result(value);
    curl_free(value);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

} // namespace

std::string DownloadError::description() const
{
    switch (kind) {
    case Kind::http: return "Server returned HTTP " + std::to_string(status);
    case Kind::notAFilterList: return "The file is not a filter list";
    case Kind::platform: return platformText;
    }
    return platformText;
}

namespace ListDownload {

Fetched fetch(const std::string& url, HttpSession& session)
{
    HttpResult result = session.get(url, kMaxListBytes);
    if (result.outcome == HttpResult::Outcome::failed)
        return { std::nullopt, DownloadError::platform(std::move(result.error)) };
    // A file address has no status and skips this test.
    if (result.status != 0 && (result.status < 200 || result.status > 299))
        return { std::nullopt, DownloadError::http(result.status) };
    if (result.outcome == HttpResult::Outcome::tooLarge || !ListDownload::isValidUtf8(result.body) || looksLikeHtml(result.body))
        return { std::nullopt, DownloadError::notAFilterList() };
    return { std::move(result.body), {} };
}

std::vector<std::string> includePaths(std::string_view text)
{
    std::vector<std::string> paths;
    Preprocessor::forEachActiveLine(text, [&](std::string_view line) {
        if (paths.size() >= kMaxIncludes || line.substr(0, kIncludePrefix.size()) != kIncludePrefix)
            return;
        std::string path = text::trimSpacesAndTabs(line.substr(kIncludePrefix.size()));
        // An empty path would resolve to the list itself.
        if (path.empty() || path.find("://") != std::string::npos || path.find("..") != std::string::npos
            || path.front() == '/')
            return;
        paths.push_back(std::move(path));
    });
    return paths;
}

std::optional<std::string> resolveInclude(const std::string& listUrl, const std::string& path)
{
    std::unique_ptr<CURLU, UrlDeleter> base(curl_url());
    std::unique_ptr<CURLU, UrlDeleter> resolved(curl_url());
    if (!base || !resolved || curl_url_set(base.get(), CURLUPART_URL, listUrl.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(resolved.get(), CURLUPART_URL, listUrl.c_str(), 0) != CURLUE_OK
        || curl_url_set(resolved.get(), CURLUPART_URL, path.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // A path such as "file:/etc/passwd" or "http:other.example/x" is no
    // "://" but still names another scheme or site: the include of a
    // downloaded list stays where the list came from.
    for (const CURLUPart part : { CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT })
        if (urlPart(base.get(), part) != urlPart(resolved.get(), part))
            return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(resolved.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
}

Fetched download(const std::string& url, HttpSession& session)
{
    Fetched list = fetch(url, session);
    if (!list.ok())
        return list;
    std::string combined = *list.text;
    for (const std::string& path : includePaths(*list.text)) {
        const std::optional<std::string> address = resolveInclude(url, path);
        if (!address)
            continue;
        const Fetched included = fetch(*address, session);
        if (!included.ok())
            continue;
        // A list and its includes together stay under the limit of one
        // download: an include that would take them past it is left out, so
        // forty includes cannot bring forty times as much.
        const std::size_t header = std::string_view("\n! --- include: ").size() + path.size() + 1;
        if (combined.size() + header + included.text->size() >= kMaxListBytes)
            continue;
        combined += "\n! --- include: ";
        combined += path;
        combined += '\n';
        combined += *included.text;
    }
    return { std::move(combined), {} };
}

std::optional<DownloadError> downloadToCache(const std::string& url, const std::filesystem::path& cacheFile,
                                             HttpSession& session)
{
    const Fetched list = download(url, session);
    if (!list.ok())
        return list.error;
    if (!AtomicFile::write(cacheFile, *list.text))
        return DownloadError::platform("The list could not be saved to " + cacheFile.string());
    return std::nullopt;
}

} // namespace ListDownload

} // namespace ovelix
