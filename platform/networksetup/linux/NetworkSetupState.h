#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// The settings file behind tools/networksetup, read by the tool and by the
// dynamic store. One JSON object:
//   "services":     optional fixed list of {"name", "enabled", "requireAdmin"}
//                   used instead of discovering the machine's connections;
//   "requireAdmin": optional; set verbs then answer "requires admin" unless the
//                   tool runs through the administrator prompt;
//   "autoProxy":    per service name {"url", "enabled"};
//   "desktopBefore": the desktop's proxy mode and address from before the tool
//                   took them over, restored when no service points anywhere.
struct NetworkSetupState {
    struct Service {
        std::string name;
        bool enabled = true;
        bool requireAdmin = false;
    };
    struct AutoProxy {
        std::string url;
        bool enabled = false;
    };
    struct Desktop {
        std::string mode;
        std::string autoconfigUrl;
    };

    std::optional<std::vector<Service>> services;
    bool requireAdmin = false;
    std::map<std::string, AutoProxy> autoProxy;
    std::optional<Desktop> desktopBefore;

    // $OVELIX_NETWORKSETUP_STATE when set; under the administrator prompt the
    // invoking user's file; else $XDG_STATE_HOME (or ~/.local/state) /
    // ovelix-halvon/networksetup.json.
    static std::filesystem::path defaultPath();

    // A missing file is an empty state. A file that is not a JSON object of
    // this form fails with a message, so that the tool never overwrites it.
    static std::optional<NetworkSetupState> load(const std::filesystem::path& path, std::string* error = nullptr);
    // Atomic replace (temporary file in the same folder, then rename).
    bool save(const std::filesystem::path& path, std::string* error = nullptr) const;
};

} // namespace ovelix
