#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace ovelix {

// Makes sure a daemon that dies, however it dies (SIGKILL included), does not
// leave the machine's web traffic redirected to a listener that is gone. A
// small process forked at start-up (before any thread exists) waits on a pipe
// from the daemon; the daemon tells it the handle of the capture table it
// installed, and none once it removed it. When the pipe closes, which the
// kernel does when the daemon ends, the guard removes the table it was last
// told about (by handle, so a newer daemon's table stays) and ends.
class CaptureGuard {
public:
    // Forks the guard. Call before starting threads. Without a guard (the
    // fork failed) telling does nothing, and the next start cleans up.
    static CaptureGuard launch();

    CaptureGuard() = default;
    CaptureGuard(CaptureGuard&& other) noexcept;
    CaptureGuard& operator=(CaptureGuard&& other) noexcept;
    CaptureGuard(const CaptureGuard&) = delete;
    CaptureGuard& operator=(const CaptureGuard&) = delete;
    // Closes the pipe; the guard then ends (removing whatever it was last told).
    ~CaptureGuard();

    // Thread-safe.
    void tell(std::optional<std::uint64_t> tableHandle) const;

    pid_t pid() const { return m_pid; }

private:
    [[noreturn]] static void watch(int input);

    int m_output = -1;
    pid_t m_pid = -1;
};

} // namespace ovelix
