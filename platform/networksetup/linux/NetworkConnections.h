#pragma once

#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// The machine's connections as Linux knows them: the IPv4 default route from
// the kernel's routing table, and NetworkManager's connection profiles.
struct NetworkConnection {
    std::string name;
    std::string uuid;
    std::string type;
    std::string device;
    bool active = false;
};

namespace NetworkConnections {

// $OVELIX_NETWORKSETUP_ROUTES when set (tests), else /proc/net/route.
std::filesystem::path routeTablePath();
// The interface of the IPv4 default route with the lowest metric, if any.
std::optional<std::string> defaultRouteInterface(const std::filesystem::path& table = routeTablePath());
std::optional<std::string> defaultRouteInterfaceIn(const std::string& tableText);

// nmcli as chosen by $OVELIX_NETWORKSETUP_NMCLI (unset: PATH; "off": none).
QString nmcliProgram();
// NetworkManager's profiles in its own order (loopback left out); none when
// nmcli is missing or fails (NetworkManager not running).
std::optional<std::vector<NetworkConnection>> list(const QString& nmcli = nmcliProgram());
// Parses `nmcli -t -e yes -f NAME,UUID,TYPE,DEVICE,ACTIVE connection show`.
std::vector<NetworkConnection> parseTerse(const std::string& text);

} // namespace NetworkConnections

} // namespace ovelix
