#pragma once

#include <string>

namespace ovelix {

// The system log, one handle per subsystem and category.
class SystemLog {
public:
    virtual ~SystemLog() = default;

    // One entry at error level. `format` holds one "%{public}s", replaced by
    // `argument`, which is logged in clear.
    virtual void error(const std::string& format, const std::string& argument) = 0;

    // The text of an entry as written.
    static std::string render(const std::string& format, const std::string& argument)
    {
        static const std::string kSlot = "%{public}s";
        std::string text = format;
        if (auto at = text.find(kSlot); at != std::string::npos)
            text.replace(at, kSlot.size(), argument);
        return text;
    }
};

} // namespace ovelix
