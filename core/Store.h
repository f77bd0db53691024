#pragma once

#include "core/AppSettings.h"
#include "core/AtomicFile.h"
#include "core/BlockerSlot.h"
#include "core/Json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovelix {

// The core's folder of documents: small JSON files (compact, keys sorted at
// every level, "/" written as "\/", ISO 8601 dates), the filter-list cache
// ("lists/") and the content-blocker files. Every save is one atomic replace;
// nothing is cached, every load reads the file at that moment. A plain value:
// copies over the same folder see the same files.
class Store {
public:
    // Creates "<directory>/lists" and every missing folder above it, the
    // directory closed to other users (tightened when it was not); a failure
    // is ignored (loads then give defaults, saves do nothing). Files are
    // written with `writer` (without one AtomicFile::replace, 0600).
    explicit Store(std::filesystem::path directory, AtomicFile::Writer writer = {});

    // The folder for a bundle: "<group container>/Ovelix" when the bundle's
    // "OvelixAppGroup" value is a non-empty text with a container, otherwise
    // "<applicationSupport>/Ovelix".
    static Store forBundle(const std::optional<Json>& appGroupValue,
                           const std::function<std::optional<std::filesystem::path>(const std::string&)>& groupContainer,
                           const std::filesystem::path& applicationSupport);

    const std::filesystem::path& directory() const { return m_directory; }
    std::filesystem::path listsDirectory() const { return m_directory / "lists"; }

    // "<directory>/lists/<id>.txt". None for an id that could leave the
    // folder or name no file (empty, ".", "..", or holding "/", "\" or NUL):
    // ids can come from imported backups. Callers treat none as an error.
    std::optional<std::filesystem::path> listFileURL(std::string_view id) const;
    // "<directory>/blocker-<slot>.json".
    std::filesystem::path blockerFileURL(BlockerSlot slot) const;

    // Encodes the document (compact, sorted, escaped slashes) and replaces
    // the file atomically. False when encoding or writing failed; the old
    // file then stays as it was, and `reason` holds the system's reason for
    // a failed write. Callers may ignore the result.
    bool save(const Json& document, const std::string& fileName, std::string* reason = nullptr) const;
    // Replaces the file with `bytes` as they are, as save() does.
    bool saveBytes(const std::string& fileName, std::string_view bytes, std::string* reason = nullptr) const;
    // The parsed document, or none when the file is missing, unreadable or
    // not JSON.
    std::optional<Json> loadJson(const std::string& fileName) const;

    // Reads a document with `decode`; `fallback` when the file is missing or
    // does not decode.
    template <typename T, typename Decode>
    T load(const std::string& fileName, Decode&& decode, T fallback) const
    {
        if (auto json = loadJson(fileName)) {
            if (std::optional<T> value = decode(*json))
                return std::move(*value);
        }
        return fallback;
    }

    // "settings.json". Any failure gives AppSettings::defaults(); a file that
    // exists, is not empty and does not decode is first copied to
    // "settings.json.unreadable" (replacing an older copy), so the next save
    // does not lose what the user had.
    AppSettings loadSettings() const;
    bool saveSettings(const AppSettings& settings, std::string* reason = nullptr) const;

    static constexpr const char* kSettingsFile = "settings.json";
    static constexpr const char* kUnreadableSuffix = ".unreadable";

private:
    std::filesystem::path m_directory;
    AtomicFile::Writer m_writer;
};

} // namespace ovelix
