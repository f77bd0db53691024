#pragma once

#include "extension/platform/SystemLog.h"

#include <string>

namespace ovelix {

// The system log through syslog(3). Subsystem and category lead each entry,
// since syslog has no fields for them.
class Syslog final : public SystemLog {
public:
    Syslog(std::string subsystem, std::string category);

    void error(const std::string& format, const std::string& argument) override;

private:
    std::string m_prefix;
};

} // namespace ovelix
