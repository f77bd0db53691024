#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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
    //
    // The temporary file is named `prefix` + the file's name + "." + ten
    // random letters or digits + ".tmp". A writer killed halfway leaves one
    // behind; every write first removes the temporaries of this form in the
    // folder that are older than kStaleAfter (younger ones may belong to a
    // write still under way in another process).
    //
    // On failure errno says why (the call that failed left it).
    static bool write(const std::filesystem::path& file, std::string_view bytes,
                      std::optional<mode_t> mode = std::nullopt, std::string_view prefix = kHiddenPrefix);

    // Writes a whole file; none when it was written, else the system's reason
    // ("No space left on device"). Owners of files that must not be lost
    // silently take one, so that tests can give one that fails on purpose.
    using Writer = std::function<std::optional<std::string>(const std::filesystem::path& file, std::string_view bytes)>;
    // write() with its reason, as a Writer.
    static std::optional<std::string> replace(const std::filesystem::path& file, std::string_view bytes,
                                              std::optional<mode_t> mode = std::nullopt);

    // Hidden from folder listings.
    static constexpr std::string_view kHiddenPrefix = ".";
    // The form of temporary file that file-sync tools (Dropbox, Nextcloud,
    // ownCloud) leave alone, for folders that such a tool carries elsewhere.
    static constexpr std::string_view kSyncSkippedPrefix = "~";
    static constexpr std::chrono::seconds kStaleAfter{60};

    // Whether `name` is a temporary file name that write() makes with `prefix`.
    static bool isTemporaryName(std::string_view name, std::string_view prefix = kHiddenPrefix);
    // Removes this writer's temporaries in `folder` last changed before
    // `before`; the number removed.
    static int removeStaleTemporaries(const std::filesystem::path& folder, std::string_view prefix,
                                      std::filesystem::file_time_type before);

    // The application's own files and folders are closed to other users: its
    // files are written kPrivateFile, and these make a folder (and the
    // missing ones above it) or tighten one made before, under the usual
    // umask, to kPrivateFolder / kPrivateFile. Only what belongs to this user
    // and is no link is changed; false when the folder cannot be had.
    static constexpr mode_t kPrivateFile = 0600;
    static constexpr mode_t kPrivateFolder = 0700;
    static bool makePrivateFolder(const std::filesystem::path& folder);
    static void makePrivate(const std::filesystem::path& file);

    // Removes a file; true when it is gone afterwards (also when it never was).
    static bool remove(const std::filesystem::path& file);
};

} // namespace ovelix
