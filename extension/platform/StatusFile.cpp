#include "extension/platform/StatusFile.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovelix {

StatusFile::StatusFile(std::filesystem::path path, long pid)
    : m_path(std::move(path))
    , m_pid(pid)
{
}

std::string StatusFile::render(const TunnelStatusReport& report, long pid)
{
    nlohmann::ordered_json document;
    document["status"] = tunnelStatusName(report.status);
    document["pid"] = pid;
    if (report.error)
        document["error"] = *report.error;
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool StatusFile::write(const TunnelStatusReport& report) const
{
    const std::string text = render(report, m_pid);
    std::string temporary = (m_path.parent_path() / ("." + m_path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    ::fchmod(fd, 0644);
    bool ok = true;
    std::size_t written = 0;
    while (ok && written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(temporary.c_str(), m_path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

} // namespace ovelix
