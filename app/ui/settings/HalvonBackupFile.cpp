#include "app/ui/settings/HalvonBackupFile.h"

#include "core/AtomicFile.h"

#include <QFile>
#include <QFileInfo>

namespace ovelix {

std::optional<HalvonBackupFile> HalvonBackupFile::read(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxSize)
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Read at most one byte past the limit: the file may grow after the check.
    QByteArray bytes = file.read(kMaxSize + 1);
    if (bytes.size() > kMaxSize || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return HalvonBackupFile{std::move(bytes)};
}

bool HalvonBackupFile::write(const QString& path) const
{
    return AtomicFile::write(QFile::encodeName(path).toStdString(), std::string_view(data.constData(), data.size()));
}

} // namespace ovelix
