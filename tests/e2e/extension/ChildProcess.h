#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ovelix::test {

// A program run with an argument vector; never outlives the object.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> arguments, char** environment = environ)
    {
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environment) != 0)
            m_pid = -1;
    }
    ~ChildProcess()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running() const { return m_pid > 0 && !m_status; }
    void signal(int number) const
    {
        if (running())
            ::kill(m_pid, number);
    }

    // The exit code, or nothing when the program did not end normally in time.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (m_pid > 0 && !m_status) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= giveUp)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!m_status || !WIFEXITED(*m_status))
            return std::nullopt;
        return WEXITSTATUS(*m_status);
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

} // namespace ovelix::test
