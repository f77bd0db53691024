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
//   "desktopBefore": GNOME's proxy mode and address from before the tool
//                   took them over, restored when no service points anywhere;
//   "kdeBefore":    the same for KDE's kioslaverc: whether the file and its
//                   proxy group were there, and the two lines the tool
//                   changes as they were written (null: absent).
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
    struct KdeLines {
        bool file = false;
        bool group = false;
        std::optional<std::string> proxyType;
        std::optional<std::string> configScript;
    };

    std::optional<std::vector<Service>> services;
    bool requireAdmin = false;
    std::map<std::string, AutoProxy> autoProxy;
    std::optional<Desktop> desktopBefore;
    std::optional<KdeLines> kdeBefore;

    // $OVELIX_NETWORKSETUP_STATE when set; under the administrator prompt the
    // invoking user's file; else $XDG_STATE_HOME (or ~/.local/state) /
    // ovelix-halvon/networksetup.json.
    static std::filesystem::path defaultPath();

    // Under the administrator prompt both run with the invoking user's file
    // rights (setfsuid), and neither follows a link on the way to the file
    // or in its place, unless root made it; the file is read only when it is
    // a regular one, without waiting on a FIFO, up to a megabyte.
    //
    // A missing file is an empty state. A file that is not a JSON object of
    // this form fails with a message, so that the tool never overwrites it.
    static std::optional<NetworkSetupState> load(const std::filesystem::path& path, std::string* error = nullptr);
    // Atomic replace (temporary file in the same folder, then rename); missing
    // folders are made, closed to others.
    bool save(const std::filesystem::path& path, std::string* error = nullptr) const;
};

} // namespace ovelix
