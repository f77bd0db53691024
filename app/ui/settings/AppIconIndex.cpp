/*
 * Finds an icon for a program path by matching it against the desktop entries installed on the
 * system. The shared index lists the data folders at once, then a detached thread reads and parses
 * the files and posts the entries back through the event loop to adopt. Entries and cache are
 * therefore touched only on the thread the index lives on and need no lock. Until adopt has run,
 * icon answers from an empty list, so a caller should ask again after ready.
 */
#include "app/ui/settings/AppIconIndex.h"

#include "app/ui/common/Symbols.h"
#include "platform/loginitem/linux/XdgAutostartLoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>

#include <thread>

namespace ovelix {

namespace {

constexpr qint64 kMaxDesktopFile = 256 * 1024;
// Counts files over all folders together, including those skipped for their size or a failed
// parse.
constexpr int kMaxDesktopFiles = 5000;

std::vector<AppIconIndex::DesktopEntry> scanDesktopEntries(const QStringList& folders)
{
    std::vector<AppIconIndex::DesktopEntry> entries;
    int seen = 0;
    for (const QString& folder : folders) {
        const QDir dir(folder + QStringLiteral("/applications"));
        const QFileInfoList files = dir.entryInfoList({QStringLiteral("*.desktop")}, QDir::Files);
        for (const QFileInfo& info : files) {
            // The 5001st file ends the whole scan, and the entries gathered so far are still used.
            if (++seen > kMaxDesktopFiles)
                return entries;
            if (info.size() > kMaxDesktopFile)
                continue;
            QFile file(info.filePath());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            // The read is capped as well, so a file that grew after its size was checked cannot
            // exceed the limit.
            if (auto entry = AppIconIndex::parse(file.read(kMaxDesktopFile)))
                entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

} // namespace

AppIconIndex& AppIconIndex::shared()
{
    // Never deleted, so it stays valid for the detached thread and for late callers during
    // shutdown.
    static AppIconIndex* index = new AppIconIndex();
    return *index;
}

AppIconIndex::AppIconIndex()
{
    // The folders are looked up here, the files read on a thread of their own;
    // the result hops back to the main thread.
    const QStringList folders = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    QPointer<AppIconIndex> self(this);
    std::thread([self, folders] {
        auto entries = scanDesktopEntries(folders);
        QMetaObject::invokeMethod(
            self.data(),
            [self, entries = std::move(entries)]() mutable {
                if (self)
                    self->adopt(std::move(entries));
            },
            Qt::QueuedConnection);
    }).detach();
}

// Ready from the start: no thread is started and the ready signal is not emitted.
AppIconIndex::AppIconIndex(std::vector<DesktopEntry> entries, QObject* parent) : QObject(parent)
{
    m_entries = std::move(entries);
    m_ready = true;
}

// The new entries and the flag are in place before ready is emitted, so a slot that calls icon at
// once already gets the real result.
void AppIconIndex::adopt(std::vector<DesktopEntry> entries)
{
    m_entries = std::move(entries);
    m_ready = true;
    m_cache.clear();
    emit ready();
}

std::optional<AppIconIndex::DesktopEntry> AppIconIndex::parse(const QByteArray& desktopFile)
{
    bool inMain = false;
    std::optional<QString> exec;
    std::optional<QString> icon;
    bool hidden = false;
    for (QByteArray line : desktopFile.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            // Other groups, such as those of desktop actions, can carry their own Exec and Icon,
            // which must not replace the main ones.
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain)
            continue;
        // Only the first equals sign separates, so "Exec=env A=1 tool" keeps "env A=1 tool" as its
        // value.
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq).trimmed();
        const QString value = QString::fromUtf8(line.mid(eq + 1).trimmed());
        // Keys must match exactly, so a translated "Icon[de]" is ignored. A repeated Exec or Icon
        // overwrites the earlier one, while hidden stays set once either key was true.
        if (key == "Exec")
            exec = value;
        else if (key == "Icon")
            icon = value;
        else if (key == "Hidden" || key == "NoDisplay")
            hidden = hidden || value == u"true";
    }
    if (hidden || !exec || !icon || icon->isEmpty())
        return std::nullopt;
    QString unescaped = *exec;
    // Undoes the file format's doubled backslashes before programOf takes the command apart; two
    // backslashes become one.
    unescaped.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    const auto program = XdgAutostartLoginItem::programOf(unescaped);
    if (!program)
        return std::nullopt;
    return DesktopEntry{*program, *icon};
}

std::optional<QString> AppIconIndex::iconName(const QString& path, const std::vector<DesktopEntry>& entries)
{
    for (const DesktopEntry& entry : entries) {
        if (entry.program == path)
            return entry.icon;
    }
    const QString name = QFileInfo(path).fileName();
    if (name.isEmpty())
        return std::nullopt;
    // A second pass, so that an exact path anywhere in the list beats a bare command name that
    // comes earlier. For /usr/bin/tool, an entry "tool" matches here, but "/opt/tool" does not.
    for (const DesktopEntry& entry : entries) {
        if (!entry.program.contains(u'/') && entry.program == name)
            return entry.icon;
    }
    return std::nullopt;
}

QIcon AppIconIndex::icon(const QString& path) const
{
    if (const auto it = m_cache.constFind(path); it != m_cache.constEnd())
        return *it;
    QIcon result;
    if (const auto name = iconName(path, m_entries)) {
        result = QFileInfo(*name).isAbsolute() ? QIcon(*name) : QIcon::fromTheme(*name);
    }
    if (result.isNull())
        result = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    if (result.isNull())
        result = Symbols::icon(QStringLiteral("app"));
    if (m_ready)
        m_cache.insert(path, result);
    return result;
}

} // namespace ovelix
