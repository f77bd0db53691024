#pragma once

#include "core/compiler/HttpSession.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ovelix::test {

// An HTTP session whose answers the test scripts by address. Unknown
// addresses fail like a server that cannot be reached. It keeps the caller's
// byte limit the way a real session does, and records every request.
class FakeHttpSession final : public HttpSession {
public:
    void serve(const std::string& url, std::string body, long status = 200)
    {
        std::lock_guard lock(m_mutex);
        m_answers[url] = HttpResult::response(status, std::move(body));
    }
    void fail(const std::string& url, std::string error)
    {
        std::lock_guard lock(m_mutex);
        m_answers[url] = HttpResult::failure(std::move(error));
    }
    void forget(const std::string& url)
    {
        std::lock_guard lock(m_mutex);
        m_answers.erase(url);
    }

    HttpResult get(const std::string& url, std::size_t maxBodyBytes) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(url);
        const auto it = m_answers.find(url);
        if (it == m_answers.end())
            return HttpResult::failure("Could not connect to server");
        if (it->second.outcome == HttpResult::Outcome::response && it->second.body.size() >= maxBodyBytes)
            return HttpResult::tooLarge(it->second.status);
        return it->second;
    }

    std::vector<std::string> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void clearRequests()
    {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, HttpResult> m_answers;
    std::vector<std::string> m_requests;
};

} // namespace ovelix::test
