#pragma once

#include "extension/platform/ProviderHost.h"

#include <filesystem>
#include <string>

namespace ovelix {

// The tunnel's status as the application reads it: a JSON document
// {"status": "connecting"|"connected"|"disconnecting"|"disconnected",
//  "pid": <process id>, "error": <text, only when there is one>},
// replaced as a whole on every change so that a reader never sees half of it.
class StatusFile {
public:
    StatusFile(std::filesystem::path path, long pid);

    // Writes a temporary file beside the target, then renames it over the
    // target. Returns false (and leaves the previous document) on failure.
    bool write(const TunnelStatusReport& report) const;

    static std::string render(const TunnelStatusReport& report, long pid);
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    long m_pid;
};

} // namespace ovelix
