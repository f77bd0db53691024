#include "platform/keyvaluestore/linux/FolderKeyValueStore.h"

#include "core/AtomicFile.h"
#include "platform/bundle/StandardFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ovelix {

namespace {

const QString kSuffix = QStringLiteral(".value");

// Writers that replace files by rename and tools that write in place both
// raise a few events per change; reading once they have settled is enough.
constexpr int kSettleMilliseconds = 50;

bool isPlainKeyCharacter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
        || c == '.';
}

// Earlier versions wrote through temporary files named after the value file
// plus "." and six letters or digits, which a crash could leave behind in the
// synced folder.
void removeStaleLegacyTemporaries(const QString& folder)
{
    static const QRegularExpression legacy(QStringLiteral("^[^.].*\\.value\\.[A-Za-z0-9]{6}$"));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-AtomicFile::kStaleAfter.count());
    const QDir dir(folder);
    for (const QFileInfo& info : dir.entryInfoList({QStringLiteral("*") + kSuffix + QStringLiteral(".*")},
                                                   QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
        if (legacy.match(info.fileName()).hasMatch() && info.lastModified() < before)
            QFile::remove(info.filePath());
    }
}

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
}

} // namespace

bool FolderKeyValueStore::isKeyFileName(const QString& name)
{
    if (!name.endsWith(kSuffix) || name.size() == kSuffix.size() || name.startsWith(QLatin1Char('.')))
        return false;
    const qsizetype stem = name.size() - kSuffix.size();
    for (qsizetype i = 0; i < stem; ++i) {
        const QChar c = name[i];
        if (c == u'%') {
            if (i + 2 >= stem || !isHexDigit(name[i + 1]) || !isHexDigit(name[i + 2]))
                return false;
            i += 2;
        } else if (c.unicode() > 0x7f || !isPlainKeyCharacter(static_cast<unsigned char>(c.unicode()))) {
            return false;
        }
    }
    return true;
}

std::optional<QByteArray> FolderKeyValueStore::readValue(const QString& name) const
{
    auto skip = [&](const char* why) -> std::optional<QByteArray> {
        // Once for each entry while it stays as it is, not on every rescan.
        bool first = false;
        {
            std::lock_guard lock(m_mutex);
            first = m_skipped.insert(name).second;
        }
        if (first)
            std::fprintf(stderr, "Ovelix: skipping %s in the sync folder: %s\n", QFile::encodeName(name).constData(),
                         why);
        return std::nullopt;
    };
    const QByteArray path = QFile::encodeName(QDir(m_folder).filePath(name));
    // Through a link the target counts: only a regular file is read, and a
    // FIFO never makes the open wait (another machine's tool or a user may
    // have put anything here).
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return skip("it is not a regular file");
    }
    if (info.st_size > static_cast<off_t>(kValueLimit)) {
        ::close(fd);
        return skip("it is larger than a value may be");
    }
    QByteArray bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, n);
        if (bytes.size() > static_cast<qsizetype>(kValueLimit)) {
            ::close(fd);
            return skip("it is larger than a value may be");
        }
    }
    ::close(fd);
    {
        std::lock_guard lock(m_mutex);
        m_skipped.erase(name);
    }
    return bytes;
}

FolderKeyValueStore::FolderKeyValueStore(const QString& folder, QObject* parent)
    : QObject(parent)
    , m_folder(QDir::cleanPath(QDir(folder).absolutePath()))
{
    m_rescanTimer.setSingleShot(true);
    m_rescanTimer.setInterval(kSettleMilliseconds);
    connect(&m_rescanTimer, &QTimer::timeout, this, &FolderKeyValueStore::rescan);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &FolderKeyValueStore::scheduleRescan);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &FolderKeyValueStore::scheduleRescan);
    watchFolder();
    // Values already there are this machine's starting point, not changes.
    Snapshot known = readFolder();
    std::lock_guard lock(m_mutex);
    m_known = std::move(known);
}

FolderKeyValueStore::~FolderKeyValueStore() = default;

QString FolderKeyValueStore::defaultFolder()
{
    const auto folder = StandardFolders::applicationSupport() / "Ovelix Halvon" / "Sync";
    return QString::fromStdString(folder.string());
}

QString FolderKeyValueStore::resolveFolder(const QString& configured)
{
    return configured.trimmed().isEmpty() ? defaultFolder() : configured;
}

QString FolderKeyValueStore::folderFromDefaults(const UserDefaults& defaults)
{
    return resolveFolder(QString::fromStdString(defaults.stringValue(kFolderSetting).value_or(std::string())));
}

QString FolderKeyValueStore::fileNameForKey(const std::string& key)
{
    if (key.empty())
        return {};
    QString name;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        // A leading dot would make a hidden file, or "." and "..".
        if (isPlainKeyCharacter(c) && !(i == 0 && c == '.'))
            name += QLatin1Char(static_cast<char>(c));
        else
            name += QStringLiteral("%%1").arg(static_cast<unsigned>(c), 2, 16, QLatin1Char('0')).toUpper();
    }
    return name + kSuffix;
}

std::optional<std::string> FolderKeyValueStore::data(const std::string& key) const
{
    const QString name = fileNameForKey(key);
    if (name.isEmpty())
        return std::nullopt;
    const auto bytes = readValue(name);
    if (!bytes)
        return std::nullopt;
    return bytes->toStdString();
}

void FolderKeyValueStore::setData(const std::string& key, const std::string& bytes)
{
    const QString name = fileNameForKey(key);
    if (name.isEmpty())
        return;
    AtomicFile::makePrivateFolder(QFile::encodeName(m_folder).toStdString());
    removeStaleLegacyTemporaries(m_folder);
    // The temporary file carries the name that file-sync tools skip, so a
    // write cut short is never carried to the other machines; the writer also
    // removes those that earlier crashes left behind.
    const QByteArray content = QByteArray::fromStdString(bytes);
    if (!AtomicFile::write(QDir(m_folder).filePath(name).toStdString(), bytes, AtomicFile::kPrivateFile,
                           AtomicFile::kSyncSkippedPrefix))
        return;
    // Our own write is not an external change: remember it before the
    // watcher reports it.
    {
        std::lock_guard lock(m_mutex);
        m_known[name] = content;
    }
    // The watcher belongs to the store's own thread.
    if (QThread::currentThread() == thread())
        watchFolder();
    else
        QMetaObject::invokeMethod(this, [this] { watchFolder(); }, Qt::QueuedConnection);
}

void FolderKeyValueStore::synchronize()
{
    // The folder may have been created or replaced since we began watching.
    watchFolder();
    scheduleRescan();
}

KeyValueStore::ObserverId FolderKeyValueStore::observeExternalChanges(std::function<void()> onChange)
{
    const ObserverId id = m_nextObserver++;
    m_observers.emplace(id, std::move(onChange));
    return id;
}

void FolderKeyValueStore::removeObserver(ObserverId id)
{
    m_observers.erase(id);
}

FolderKeyValueStore::Snapshot FolderKeyValueStore::readFolder() const
{
    Snapshot snapshot;
    const QDir dir(m_folder);
    const QStringList names = dir.entryList({QStringLiteral("*") + kSuffix}, QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        if (name.startsWith(QLatin1Char('.')))
            continue;
        if (!isKeyFileName(name)) {
            bool first = false;
            {
                std::lock_guard lock(m_mutex);
                first = m_skipped.insert(name).second;
            }
            if (first)
                std::fprintf(stderr, "Ovelix: skipping %s in the sync folder: no key has that name\n",
                             QFile::encodeName(name).constData());
            continue;
        }
        if (auto bytes = readValue(name))
            snapshot[name] = std::move(*bytes);
    }
    return snapshot;
}

void FolderKeyValueStore::watchFolder()
{
    // The values hold the user's allowlist and rules: closed to other users.
    AtomicFile::makePrivateFolder(QFile::encodeName(m_folder).toStdString());
    if (!m_watcher.directories().contains(m_folder))
        m_watcher.addPath(m_folder);
    // Files are watched too, for tools that rewrite a file in place, which
    // the folder's own events do not show.
    const QStringList watched = m_watcher.files();
    const QDir dir(m_folder);
    QStringList add;
    for (const QString& name : dir.entryList({QStringLiteral("*") + kSuffix}, QDir::Files)) {
        const QString path = dir.filePath(name);
        if (!watched.contains(path))
            add << path;
    }
    if (!add.isEmpty())
        m_watcher.addPaths(add);
}

void FolderKeyValueStore::scheduleRescan()
{
    m_rescanTimer.start();
}

void FolderKeyValueStore::rescan()
{
    watchFolder();
    Snapshot now = readFolder();
    {
        std::lock_guard lock(m_mutex);
        if (now == m_known)
            return;
        m_known = std::move(now);
    }
    // An observer may remove itself or others while being called.
    std::vector<ObserverId> ids;
    for (const auto& [id, _] : m_observers)
        ids.push_back(id);
    for (ObserverId id : ids) {
        auto it = m_observers.find(id);
        if (it == m_observers.end())
            continue;
        auto call = it->second;
        call();
    }
    emit changedExternally();
}

} // namespace ovelix
