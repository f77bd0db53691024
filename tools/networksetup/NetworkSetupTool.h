#pragma once

#include "platform/networksetup/linux/GnomeProxySettings.h"
#include "platform/networksetup/linux/KdeProxySettings.h"
#include "platform/networksetup/linux/NetworkSetupState.h"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <vector>

namespace ovelix {

// Our stand-in for the system's network-setup tool: the verbs the application
// uses, with the same output forms, over a settings file. The automatic proxy
// is applied as well to every desktop proxy setting the user has: GNOME's
// (where its schema is installed) and KDE's (kioslaverc, where it exists or
// the session is KDE's).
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
    // What the desktops' settings become after a change, recording in the
    // state what they were before the tool took them over; each is none when
    // the user has no such setting or it stays as it is.
    struct DesktopChange {
        std::optional<std::pair<GnomeProxySettings, GnomeProxySettings::Value>> gnome;
        // The file and its new text; none: the file goes.
        std::optional<std::pair<KdeProxySettings, std::optional<std::string>>> kde;
    };
    DesktopChange desktopChange(NetworkSetupState& state) const;
    static std::optional<std::string> target(const NetworkSetupState& state, const std::vector<Service>& listed);

    std::filesystem::path m_statePath;
};

} // namespace ovelix
