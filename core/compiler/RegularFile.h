#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace ovelix {

// Reads list files: only regular files (a FIFO would wait for a writer, a
// device may never end), and never more than a caller's limit.
struct RegularFile {
    enum class Outcome { read, tooLarge, failed };

    Outcome outcome = Outcome::failed;
    std::string bytes;
    std::string error; // for `failed`: the system's description

    // Stops with `tooLarge` once the content would hold `maxBytes` bytes or
    // more.
    static RegularFile read(const std::filesystem::path& file, std::size_t maxBytes);
};

} // namespace ovelix
