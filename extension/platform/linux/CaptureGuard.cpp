#include "extension/platform/linux/CaptureGuard.h"

#include "extension/platform/linux/CaptureTable.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <utility>

namespace ovelix {

CaptureGuard CaptureGuard::launch()
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return {};
    }
    if (pid == 0) {
        ::close(pipe[1]);
        watch(pipe[0]);
    }
    ::close(pipe[0]);
    CaptureGuard guard;
    guard.m_output = pipe[1];
    guard.m_pid = pid;
    return guard;
}

void CaptureGuard::watch(int input)
{
    ::prctl(PR_SET_NAME, "ovelix-guard");
    // Signals aimed at the daemon's whole group (a terminal's ^C) must not
    // take the guard first: it ends when the daemon does.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != input)
            ::close(fd);
    }
    std::uint64_t handle = 0;
    std::string pending;
    char chunk[64];
    for (;;) {
        const ssize_t n = ::read(input, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            handle = std::strtoull(pending.substr(0, end).c_str(), nullptr, 10);
            pending.erase(0, end + 1);
        }
    }
    if (handle != 0)
        CaptureTable::remove(handle);
    ::_exit(0);
}

CaptureGuard::CaptureGuard(CaptureGuard&& other) noexcept
    : m_output(std::exchange(other.m_output, -1))
    , m_pid(std::exchange(other.m_pid, -1))
{
}

CaptureGuard& CaptureGuard::operator=(CaptureGuard&& other) noexcept
{
    if (this != &other) {
        if (m_output >= 0)
            ::close(m_output);
        m_output = std::exchange(other.m_output, -1);
        m_pid = std::exchange(other.m_pid, -1);
    }
    return *this;
}

CaptureGuard::~CaptureGuard()
{
    if (m_output >= 0)
        ::close(m_output);
}

void CaptureGuard::tell(std::optional<std::uint64_t> tableHandle) const
{
    if (m_output < 0)
        return;
    // One short write: the pipe keeps it whole.
    const std::string line = std::to_string(tableHandle.value_or(0)) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(m_output, line.data(), line.size());
}

} // namespace ovelix
