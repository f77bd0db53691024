#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace ovelix {

// A settings backup as it passes the file panels: the bytes exactly as the
// model exported them or as read from the chosen file, unparsed.
struct HalvonBackupFile {
    // Backups are a few kilobytes; a file far larger is not one, and reading
    // it whole would only cost memory.
    static constexpr qint64 kMaxSize = 16 * 1024 * 1024;
    static constexpr const char* kFileName = "Ovelix Settings.json";
    static constexpr const char* kFilter = "JSON (*.json)";

    QByteArray data;

    // The regular-file contents of `path`; none when it cannot be read, is
    // not a regular file or is larger than kMaxSize.
    static std::optional<HalvonBackupFile> read(const QString& path);
    // Writes the bytes atomically; false when that failed.
    bool write(const QString& path) const;
};

} // namespace ovelix
