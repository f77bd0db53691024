/*
 * Fetches the body behind an address under a byte limit and reports a response, an over-size
 * result or a failure with a message. get() picks the route: file addresses are read through
 * RegularFile, the others go through a libcurl handle made for that one call. During a transfer
 * both callbacks share one Transfer, which collects the body and records why a callback stopped
 * libcurl. The constructor runs libcurl's global set-up, so it precedes any handle.
 */
#include "core/compiler/CurlHttpSession.h"

#include "core/compiler/RegularFile.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <memory>
#include <mutex>

namespace ovelix {

namespace {

void initialiseCurlOnce()
{
    // Sessions may be constructed on several threads at once; the flag lets one of them do the
    // set-up while the others wait.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
// Text handed out by curl_url_get belongs to the caller and must go back through curl_free, not
// delete.
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

using SteadyClock = std::chrono::steady_clock;

struct Transfer {
    std::string body;
    std::size_t limit = 0;
    bool overflowed = false;
    // Idle time-out: the longest wait for the next bytes either way.
    std::chrono::milliseconds idleLimit {};
    // Starts at construction, so the wait for a connection and the first byte counts as idle time
    // too.
    SteadyClock::time_point lastActivity = SteadyClock::now();
    curl_off_t seenDown = 0;
    curl_off_t seenUp = 0;
    bool idledOut = false;
};

// The platform's description of a time-out, whatever stage it hit.
constexpr const char* kTimedOut = "The request timed out.";

// libcurl calls this regularly, also while nothing arrives, and a non-zero result aborts the
// transfer. Movement in either direction restarts the idle clock.
extern "C" int watchProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto* transfer = static_cast<Transfer*>(context);
    const auto now = SteadyClock::now();
    if (downloaded != transfer->seenDown || uploaded != transfer->seenUp) {
        transfer->seenDown = downloaded;
        transfer->seenUp = uploaded;
        transfer->lastActivity = now;
        return 0;
    }
    if (now - transfer->lastActivity >= transfer->idleLimit) {
        transfer->idledOut = true;
        return 1;
    }
    return 0;
}

extern "C" std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* context)
{
    auto* sink = static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    // Stop reading as soon as the body reaches the limit: the rest is never
    // received, let alone held.
    if (length >= sink->limit - sink->body.size()) {
        sink->overflowed = true;
        return 0;
    }
    sink->body.append(data, length);
    return length;
}

bool isFileUrl(const std::string& url)
{
    return url.size() >= 5 && strncasecmp(url.c_str(), "file:", 5) == 0;
}

} // namespace

CurlHttpSession::CurlHttpSession() : CurlHttpSession(Configuration {}) {}

CurlHttpSession::CurlHttpSession(Configuration configuration) : m_configuration(std::move(configuration))
{
    initialiseCurlOnce();
}

HttpResult CurlHttpSession::get(const std::string& url, std::size_t maxBodyBytes)
{
    // As the limit is exclusive, not even an empty body fits under zero.
    if (maxBodyBytes == 0)
        return HttpResult::tooLarge(0);
    return isFileUrl(url) ? getFile(url, maxBodyBytes) : getHttp(url, maxBodyBytes);
}

HttpResult CurlHttpSession::getFile(const std::string& url, std::size_t maxBodyBytes)
{
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return HttpResult::failure("The address is not valid");
    char* hostText = nullptr;
    // A missing or empty host and "localhost" all mean this computer; any other host is refused.
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &hostText, 0) == CURLUE_OK && hostText) {
        const std::unique_ptr<char, CurlTextDeleter> host(hostText);
        if (std::strcmp(host.get(), "") != 0 && strcasecmp(host.get(), "localhost") != 0)
            return HttpResult::failure("A file address must name a file on this computer");
    }
    char* pathText = nullptr;
    // Decoding turns "%20" into a space, giving the name as the file system knows it.
    if (curl_url_get(parsed.get(), CURLUPART_PATH, &pathText, CURLU_URLDECODE) != CURLUE_OK || !pathText)
        return HttpResult::failure("The address is not valid");
    const std::unique_ptr<char, CurlTextDeleter> path(pathText);
    if (path.get()[0] == '\0')
        return HttpResult::failure("The address is not valid");

    RegularFile file = RegularFile::read(path.get(), maxBodyBytes);
    switch (file.outcome) {
    // Files have no HTTP status, so 0 stands in for it.
    case RegularFile::Outcome::read: return HttpResult::response(0, std::move(file.bytes));
    case RegularFile::Outcome::tooLarge: return HttpResult::tooLarge(0);
    case RegularFile::Outcome::failed: break;
    }
    return HttpResult::failure(std::move(file.error));
}

HttpResult CurlHttpSession::getHttp(const std::string& url, std::size_t maxBodyBytes)
{
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        return HttpResult::failure("The download could not be started");
    CURL* curl = handle.get();
    Transfer sink;
    sink.limit = maxBodyBytes;
    sink.idleLimit = m_configuration.requestTimeout;
    // Starts empty so that a failure without a detailed message can be told apart and described by
    // its code instead.
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Only web addresses, also after redirects: a list must never make the
    // download read a local file or speak another protocol.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, m_configuration.acceptEncoding.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "OvelixHalvon");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_configuration.requestTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_configuration.resourceTimeout.count()));
    // Progress reports are off by default; without this line watchProgress is not called and the
    // idle limit has no effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The flags are read before the code, because a stop by either callback shows up there merely
    // as a write error or an abort.
    if (sink.overflowed)
        return HttpResult::tooLarge(status);
    if (sink.idledOut || code == CURLE_OPERATION_TIMEDOUT)
        return HttpResult::failure(kTimedOut);
    if (code != CURLE_OK)
        return HttpResult::failure(errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code)));
    // HTTP errors such as 404 arrive here as well, since libcurl counts them as completed
    // transfers; the caller has to look at the status.
    return HttpResult::response(status, std::move(sink.body));
}

} // namespace ovelix
