#pragma once

#include <cstddef>
#include <string>

namespace ovelix {

// What one GET gave: a response (an HTTP status and the decoded body), a body
// that reached the caller's byte limit (reading stopped there), or a failure
// with the transport's own description.
struct HttpResult {
    enum class Outcome { response, tooLarge, failed };

    Outcome outcome = Outcome::failed;
    // The HTTP status (also for `tooLarge`); 0 when the answer is not HTTP
    // (a file address).
    long status = 0;
    std::string body;
    std::string error; // set for `failed`

    static HttpResult response(long status, std::string body) { return { Outcome::response, status, std::move(body), {} }; }
    static HttpResult tooLarge(long status) { return { Outcome::tooLarge, status, {}, {} }; }
    static HttpResult failure(std::string error) { return { Outcome::failed, 0, {}, std::move(error) }; }
};

// The downloads of the filter-list compiler go through this interface, so
// tests script every answer without a network. Implementations are safe to
// use from several threads at once.
class HttpSession {
public:
    virtual ~HttpSession() = default;

    // One plain GET of `url` (no conditional headers, no retry), waiting for
    // the whole body. Reading stops once the decoded body would hold
    // `maxBodyBytes` bytes or more, and the result is `tooLarge`, so an
    // oversized answer is never held whole.
    virtual HttpResult get(const std::string& url, std::size_t maxBodyBytes) = 0;
};

} // namespace ovelix
