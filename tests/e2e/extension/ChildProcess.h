#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/HangLimit.h"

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
    // With `pipes`, the program's standard input and output are pipes to us.
    explicit ChildProcess(std::vector<std::string> arguments, std::vector<std::string> environment = {},
                          bool pipes = false)
    {
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        if (pipes && ::pipe2(input, O_CLOEXEC) == 0 && ::pipe2(output, O_CLOEXEC) == 0) {
            ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
            ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        }
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(),
                          environment.empty() ? environ : envp.data()) != 0)
            m_pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        if (input[0] >= 0) {
            ::close(input[0]);
            ::close(output[1]);
            m_input = input[1];
            m_output = output[0];
        }
    }

    // One line of the program's standard output, or nothing at its end or
    // when `limit` passes.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = kHangLimit)
    {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto at = m_pending.find('\n'); at != std::string::npos) {
                std::string line = m_pending.substr(0, at);
                m_pending.erase(0, at + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
            if (m_output < 0 || left.count() <= 0)
                return std::nullopt;
            pollfd ready{m_output, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(m_output, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            m_pending.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Everything the program writes to its standard output until it closes
    // it (or `limit` passes), the last line whether or not it ends in a newline.
    std::string readToEnd(std::chrono::milliseconds limit = kHangLimit)
    {
        std::string text;
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                   giveUp - std::chrono::steady_clock::now())))
            text += *line + "\n";
        text += m_pending;
        m_pending.clear();
        return text;
    }

    ~ChildProcess()
    {
        if (m_input >= 0)
            ::close(m_input);
        if (m_output >= 0)
            ::close(m_output);
        // A program that ends when its input does gets a moment to do so.
        if (m_pid > 0 && !m_status)
            wait(std::chrono::seconds(2));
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
    std::optional<int> wait(std::chrono::milliseconds limit = kHangLimit)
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
    int m_input = -1;
    int m_output = -1;
    std::string m_pending;
};

} // namespace ovelix::test
