#pragma once

#include "platform/networksetup/linux/GnomeProxySettings.h"
#include "platform/networksetup/linux/NetworkSetupState.h"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <vector>

namespace ovelix {

// Our stand-in for the system's network-setup tool: the verbs the application
// uses, with the same output forms, over a settings file. Where the desktop has
// GNOME proxy settings, the automatic proxy is applied there as well.
class NetworkSetupTool {
public:
    struct Outcome {
        int status = 0;
        QString output;
    };

    explicit NetworkSetupTool(std::filesystem::path statePath);
    Outcome run(const QStringList& arguments);

private:
    struct Service {
        QString name;
        bool enabled = true;
        bool requireAdmin = false;
        bool active = true; // the connection is up now
    };

    std::vector<Service> services(const NetworkSetupState& state) const;
    Outcome list(const NetworkSetupState& state) const;
    Outcome get(const NetworkSetupState& state, const QString& service) const;
    Outcome set(NetworkSetupState& state, const QString& service, const QString* url, const bool* on);
    // What GNOME's settings become after a change, recording in the state
    // what they were before the tool took them over; none when the desktop
    // has no such settings or they stay as they are.
    struct DesktopChange {
        GnomeProxySettings settings;
        GnomeProxySettings::Value value;
    };
    std::optional<DesktopChange> desktopChange(NetworkSetupState& state) const;

    std::filesystem::path m_statePath;
};

} // namespace ovelix
