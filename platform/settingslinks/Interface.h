#pragma once

#include <QString>

namespace ovelix {

// Opens a page of the system's settings from a link. Main thread only.
class SettingsLinkOpener {
public:
    virtual ~SettingsLinkOpener() = default;

    // True when the link was opened; false when nothing on the system
    // handles it, so the caller can try another.
    virtual bool open(const QString& link) = 0;
};

} // namespace ovelix
