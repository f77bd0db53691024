#pragma once

#include "tests/support/TempDir.h"

#include <csignal>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace ovelix::test {

// True once the process has ended (gone, or a zombie waiting for its parent).
inline bool processGone(long long pid)
{
    const std::string stat = TempDir::read("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Ends every process whose command line names `mark` (a test's temporary
// folder), so a failed test leaves no daemon behind.
inline void killProcessesMentioning(const std::string& mark)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = TempDir::read(entry.path() / "cmdline");
        if (cmdline.find(mark) != std::string::npos)
            ::kill(pid_t(std::stoll(name)), SIGKILL);
    }
}

} // namespace ovelix::test
