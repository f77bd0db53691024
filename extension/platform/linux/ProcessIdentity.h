#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ovelix {

// What a captured connection's process is called, in place of a code
// signature: the application's identifier for the application's own
// processes, else its executable's path; empty when the process is gone.
//
// A process is the application's only by what no other user can forge: it
// runs as the application's user and its real executable (/proc/<pid>/exe)
// lies inside the application's bundle, which the daemon was started from,
// through folders that only that user (or root) can change. A bundle-looking
// folder elsewhere, with whatever Info.json, proves nothing, and nothing a
// connection's process owns is ever opened.
//
// A bundle helper is often a link to a system program (the engine's node):
// its own path is then only in its first argument, which counts when it
// names, inside the bundle, the very file the process runs.
class ProcessIdentity {
public:
    struct Application {
        std::filesystem::path bundle; // "<name>.app", without links
        std::string identifier;
        uid_t user = 0;
    };

    // The application whose bundle is `bundle`, run by `user`; none, with the
    // reason, when another user could change what lies there (a folder on
    // the way that is not theirs or root's, or that others may write to) or
    // its Info.json names no identifier.
    static std::optional<Application> trust(const std::filesystem::path& bundle, uid_t user,
                                            std::string* reason = nullptr);
    // The outermost "<name>.app" folder above `program`, or none.
    static std::optional<std::filesystem::path> bundleAbove(const std::filesystem::path& program);

    ProcessIdentity() = default;
    explicit ProcessIdentity(std::optional<Application> application);

    std::string signingIdentifier(pid_t pid) const;

private:
    bool holds(const std::filesystem::path& program) const;

    std::optional<Application> m_application;
};

} // namespace ovelix
