#pragma once

#include "core/compiler/HttpSession.h"

#include <chrono>
#include <string>

namespace ovelix {

// The HTTP session of the filter-list downloads, over libcurl: no cache, no
// cookies, no stored credentials; "http" and "https" addresses (redirects
// only to those), and "file" addresses read from regular files only.
class CurlHttpSession final : public HttpSession {
public:
    struct Configuration {
        // Longest wait for the connection and, once connected, for the next
        // bytes to arrive.
        std::chrono::milliseconds requestTimeout { std::chrono::seconds(30) };
        // Longest time for the whole exchange, redirects included.
        std::chrono::milliseconds resourceTimeout { std::chrono::seconds(120) };
        // Sent as "Accept-Encoding"; the answer is decoded before it is
        // counted or returned.
        std::string acceptEncoding = "gzip, deflate, br";
    };

    CurlHttpSession();
    explicit CurlHttpSession(Configuration configuration);

    const Configuration& configuration() const { return m_configuration; }

    HttpResult get(const std::string& url, std::size_t maxBodyBytes) override;

private:
    HttpResult getFile(const std::string& url, std::size_t maxBodyBytes);
    HttpResult getHttp(const std::string& url, std::size_t maxBodyBytes);

    Configuration m_configuration;
};

} // namespace ovelix
