#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ovelix {

// Whole-file reads and atomic replaces. Nothing here throws.
class AtomicFile {
public:
    // The whole content, or none when the file cannot be read (missing, a
    // folder, no permission).
    static std::optional<std::string> read(const std::filesystem::path& file);

    // Writes `bytes` to a temporary file in the same folder, flushes it to
    // disk and renames it over `file`, so readers see the old or the new
    // content, never a mix. Without `mode` the new file gets 0666 less the
    // umask; with it exactly `mode` (0600 for secrets) from its creation on.
    // On failure the old file is untouched and no temporary file is left.
    static bool write(const std::filesystem::path& file, std::string_view bytes,
                      std::optional<mode_t> mode = std::nullopt);

    // Removes a file; true when it is gone afterwards (also when it never was).
    static bool remove(const std::filesystem::path& file);
};

} // namespace ovelix
