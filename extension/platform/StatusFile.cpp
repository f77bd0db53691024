#include "extension/platform/StatusFile.h"

#include <nlohmann/json.hpp>

namespace ovelix {

StatusFile::StatusFile(std::shared_ptr<const TunnelFolder> folder, std::string name, long pid)
    : m_folder(std::move(folder))
    , m_name(std::move(name))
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
    // Readable by the application, which runs as the folder's user.
    return m_folder->replace(m_name, render(report, m_pid), 0644);
}

} // namespace ovelix
