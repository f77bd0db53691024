#pragma once

#include "platform/settingslinks/Interface.h"

namespace ovelix {

// Hands the link to the desktop (QDesktopServices), which opens it with the
// handler registered for its scheme, if any.
class DesktopSettingsLinkOpener final : public SettingsLinkOpener {
public:
    bool open(const QString& link) override;
};

} // namespace ovelix
