#pragma once

#include "extension/platform/ProviderHost.h"
#include "extension/platform/linux/TunnelFolder.h"

#include <memory>
#include <string>

namespace ovelix {

// The tunnel's status as the application reads it: a JSON document
// {"status": "connecting"|"connected"|"disconnecting"|"disconnected",
//  "pid": <process id>, "error": <text, only when there is one>},
// replaced as a whole on every change so that a reader never sees half of it.
class StatusFile {
public:
    // The file `name` in the tunnel's folder.
    StatusFile(std::shared_ptr<const TunnelFolder> folder, std::string name, long pid);

    // Writes a temporary file beside the target, then renames it over the
    // target. Returns false (and leaves the previous document) on failure.
    bool write(const TunnelStatusReport& report) const;

    static std::string render(const TunnelStatusReport& report, long pid);
    std::filesystem::path path() const { return m_folder->path() / m_name; }

private:
    std::shared_ptr<const TunnelFolder> m_folder;
    std::string m_name;
    long m_pid;
};

} // namespace ovelix
