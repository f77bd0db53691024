#pragma once

#include "platform/dynamicstore/Interface.h"

#include <filesystem>

namespace ovelix {

// The primary connection is the interface of the kernel's IPv4 default route;
// its identifier and name are NetworkManager's (connection UUID and name) where
// NetworkManager runs, else the interface's name. The proxy settings are those
// of the desktop the user is in, as programs there read them: GNOME's through
// gsettings on the GNOME family, KDE's kioslaverc on KDE; other desktops have
// no proxy setting that can be switched.
class LinuxDynamicStore final : public DynamicStore {
public:
    struct Sources {
        std::filesystem::path routeTable;   // /proc/net/route
        QString nmcli;                      // empty: no NetworkManager
        QString gsettings;                  // empty: no GNOME settings
        QString desktop;                    // as $XDG_CURRENT_DESKTOP names it
        std::filesystem::path kioslaverc;   // KDE's proxy settings
    };
    static Sources systemSources();

    explicit LinuxDynamicStore(Sources sources = systemSources());
    std::unique_ptr<DynamicStoreSession> open(const QString& name) override;

private:
    Sources m_sources;
};

} // namespace ovelix
