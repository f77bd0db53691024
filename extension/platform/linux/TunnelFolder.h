#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ovelix {

// The folder a user gave the daemon for its configuration, status and stop
// files. The daemon runs as root and the folder is the user's, who may swap
// anything in it at any time: it is opened once, and every later access is
// relative to that open folder and never follows a link, so nothing the user
// does makes root read, write or remove a file elsewhere. Reads take regular
// files only, without waiting on a FIFO or a device, and at most a limit.
class TunnelFolder {
public:
    // None, with the reason, unless `path` is a folder (not a link) owned by
    // `owner`.
    static std::shared_ptr<const TunnelFolder> open(const std::filesystem::path& path, uid_t owner,
                                                    std::string* reason = nullptr);
    ~TunnelFolder();
    TunnelFolder(const TunnelFolder&) = delete;
    TunnelFolder& operator=(const TunnelFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // The content of the regular file `name` in the folder, or none with the
    // reason: a link, a FIFO, a device, a folder or more than `limit` bytes
    // is refused.
    std::optional<std::string> read(const std::string& name, std::size_t limit, std::string* reason = nullptr) const;
    // Writes `bytes` to a new file beside `name` and renames it over `name`
    // (whatever `name` was, a link included, is replaced, never written
    // through). False, with nothing changed, on failure.
    bool replace(const std::string& name, std::string_view bytes, mode_t mode) const;
    // Removes the entry `name` (a link itself, never what it points at); true
    // when there was one to remove.
    bool remove(const std::string& name) const;

    // The same reading rule for a file in any open folder.
    static std::optional<std::string> readAt(int folder, const std::string& name, std::size_t limit,
                                             std::string* reason = nullptr);

private:
    TunnelFolder(int descriptor, std::filesystem::path path);

    int m_descriptor;
    std::filesystem::path m_path;
};

} // namespace ovelix
