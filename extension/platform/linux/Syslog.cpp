#include "extension/platform/linux/Syslog.h"

#include <mutex>
#include <syslog.h>

namespace ovelix {

Syslog::Syslog(std::string subsystem, std::string category)
    : m_prefix("[" + subsystem + ":" + category + "] ")
{
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("OvelixHalvonProxy", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
}

void Syslog::error(const std::string& format, const std::string& argument)
{
    const std::string text = m_prefix + render(format, argument);
    ::syslog(LOG_ERR, "%s", text.c_str());
}

} // namespace ovelix
