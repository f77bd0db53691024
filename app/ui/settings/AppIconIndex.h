#pragma once

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

namespace ovelix {

// Application icons on this system: the icon of the desktop entry whose Exec
// starts the program at a path, through the icon theme, else a generic
// program icon. The desktop entries are read once, off the main thread; until
// they are, every program gets the generic icon and `ready` follows.
class AppIconIndex final : public QObject {
    Q_OBJECT
public:
    struct DesktopEntry {
        QString program; // the Exec value's program, as written
        QString icon;    // the Icon value: a theme name or an absolute file
    };

    // The one index of the process; its first use starts the scan.
    static AppIconIndex& shared();
    // An index over entries the caller gives (tests).
    explicit AppIconIndex(std::vector<DesktopEntry> entries, QObject* parent = nullptr);

    // Reads one desktop file's Exec program and Icon; none for a hidden entry
    // or one without both.
    static std::optional<DesktopEntry> parse(const QByteArray& desktopFile);
    // The icon name for a program path: an entry whose program is the path
    // itself, else (for an entry naming a bare command) whose program is the
    // path's file name.
    static std::optional<QString> iconName(const QString& path, const std::vector<DesktopEntry>& entries);

    bool isReady() const { return m_ready; }
    QIcon icon(const QString& path) const;

signals:
    void ready();

private:
    AppIconIndex();
    void adopt(std::vector<DesktopEntry> entries);

    bool m_ready = false;
    std::vector<DesktopEntry> m_entries;
    mutable QHash<QString, QIcon> m_cache;
};

} // namespace ovelix
