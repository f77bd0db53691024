#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace ovelix {

// What a captured connection's process is called, in place of a code
// signature: the identifier of the bundle its program lies in (an
// "<name>.app/Contents/Info.json" or "<name>.systemextension/Info.json"
// above it), else its executable's path; empty when the process is gone.
//
// A bundle helper is often a link to a system program (the engine's node):
// its own path is then only in its first argument, which counts when it
// names the very file the process runs.
class ProcessIdentity {
public:
    static std::string signingIdentifier(pid_t pid);

    // The identifier of the innermost bundle that holds `program`, or empty.
    static std::string bundleIdentifierAbove(const std::filesystem::path& program);
};

} // namespace ovelix
