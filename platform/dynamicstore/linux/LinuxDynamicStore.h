#pragma once

#include "platform/dynamicstore/Interface.h"

#include <filesystem>

namespace ovelix {

// The primary connection is the interface of the kernel's IPv4 default route;
// its identifier and name are NetworkManager's (connection UUID and name) where
// NetworkManager runs, else the interface's name. The proxy settings are
// GNOME's where the desktop has them, else those the network-setup tool keeps
// for the primary connection in its settings file.
class LinuxDynamicStore final : public DynamicStore {
public:
    struct Sources {
        std::filesystem::path routeTable;   // /proc/net/route
        QString nmcli;                      // empty: no NetworkManager
        QString gsettings;                  // empty: no GNOME settings
        std::filesystem::path toolSettings; // the network-setup tool's file
    };
    static Sources systemSources();

    explicit LinuxDynamicStore(Sources sources = systemSources());
    std::unique_ptr<DynamicStoreSession> open(const QString& name) override;

private:
    Sources m_sources;
};

} // namespace ovelix
