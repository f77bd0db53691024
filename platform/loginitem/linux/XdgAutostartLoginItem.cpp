/*
 * Turns "open at login" into one desktop file: registering writes it, unregistering removes it,
 * and the status is worked out afresh from its contents on each call. The program path passes
 * through two layers of escaping on the way out, Exec quoting inside key-file escaping, and
 * status() undoes them in reverse order before comparing. execLine and programOf with
 * unescapeValue must therefore stay mirror images, or an entry written here would read back as not
 * registered.
 */
#include "platform/loginitem/linux/XdgAutostartLoginItem.h"

#include "core/AtomicFile.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <system_error>

namespace ovelix {

namespace {

// Reads the [Desktop Entry] group of a desktop file: only the two keys that
// decide the status. Escapes of the key-file layer are undone for Exec.
struct Entry {
    std::optional<QString> exec;
    bool hidden = false;
};

// Undoes the key-file layer alone; the quoting inside Exec is left for programOf. An unknown
// escape keeps its backslash, and so does a single backslash at the end of the value.
QString unescapeValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c == u'\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            switch (next.unicode()) {
            case 's': out += u' '; break;
            case 'n': out += u'\n'; break;
            case 't': out += u'\t'; break;
            case 'r': out += u'\r'; break;
            case '\\': out += u'\\'; break;
            default: out += u'\\'; out += next; break;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// Lines before the main group or in other groups, such as desktop actions with an Exec of their
// own, are skipped. When a key is repeated, the last one wins.
Entry parseEntry(const std::string& bytes)
{
    Entry entry;
    bool inMain = false;
    const QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    for (QString line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u'#'))
            continue;
        if (trimmed.startsWith(u'[')) {
            inMain = trimmed == u"[Desktop Entry]";
            continue;
        }
        if (!inMain)
            continue;
        // Splits at the first equals sign, so the value may contain more of them.
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == u"Exec")
            entry.exec = unescapeValue(value);
        else if (key == u"Hidden")
            entry.hidden = value == u"true";
    }
    return entry;
}

bool isReserved(QChar c)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path autostartFolder, QString program)
    : m_entry(std::move(autostartFolder) / kFileName), m_program(std::move(program))
{
}

XdgAutostartLoginItem XdgAutostartLoginItem::forThisProgram()
{
    // GenericConfigLocation follows $XDG_CONFIG_HOME (default ~/.config).
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return XdgAutostartLoginItem(std::filesystem::path(config.toStdString()) / "autostart",
                                 QCoreApplication::applicationFilePath());
}

// The order of the steps matters: quoting first, then percent signs, then the doubling that also
// covers the backslashes quoting added. /opt/a$b becomes "/opt/a\$b" in quotes and is stored as
// "/opt/a\\$b"; /opt/50% needs no quotes and is stored as /opt/50%%.
QString XdgAutostartLoginItem::execLine(const QString& program)
{
    bool needsQuotes = false;
    for (QChar c : program)
        needsQuotes = needsQuotes || isReserved(c);
    QString exec;
    if (!needsQuotes) {
        exec = program;
    } else {
        // Inside double quotes, ", `, $ and \ take a backslash.
        exec = u'"';
        for (QChar c : program) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                exec += u'\\';
            exec += c;
        }
        exec += u'"';
    }
    // A literal % would be a field code; then the key-file layer doubles
    // every backslash.
    exec.replace(u'%', QStringLiteral("%%"));
    exec.replace(u'\\', QStringLiteral("\\\\"));
    return exec;
}

// Expects a value whose key-file escapes are already undone. Arguments after the first are
// ignored, so an entry that starts the same program with extra options still matches.
std::optional<QString> XdgAutostartLoginItem::programOf(const QString& exec)
{
    QString arg;
    qsizetype i = 0;
    while (i < exec.size() && exec[i] == u' ')
        ++i;
    if (i < exec.size() && exec[i] == u'"') {
        ++i;
        bool closed = false;
        for (; i < exec.size(); ++i) {
            const QChar c = exec[i];
            if (c == u'\\' && i + 1 < exec.size()) {
                arg += exec[++i];
            } else if (c == u'"') {
                closed = true;
                ++i;
                break;
            } else {
                arg += c;
            }
        }
        // A closing quote must be followed by a space or the end: "/opt/a"b is malformed, not a
        // program named /opt/ab.
        if (!closed || (i < exec.size() && exec[i] != u' '))
            return std::nullopt;
    } else {
        for (; i < exec.size() && exec[i] != u' '; ++i)
            arg += exec[i];
    }
    arg.replace(QStringLiteral("%%"), QStringLiteral("%"));
    if (arg.isEmpty())
        return std::nullopt;
    return arg;
}

LoginItemService::Status XdgAutostartLoginItem::status() const
{
    const auto bytes = AtomicFile::read(m_entry);
    if (!bytes)
        return Status::notRegistered;
    const Entry entry = parseEntry(*bytes);
    if (entry.hidden || !entry.exec)
        return Status::notRegistered;
    const auto program = programOf(*entry.exec);
    // An exact text comparison: another path to the same file, through a link for example, reads
    // as not registered.
    return program && *program == m_program ? Status::enabled : Status::notRegistered;
}

std::optional<QString> XdgAutostartLoginItem::registerItem()
{
    if (m_program.isEmpty())
        return QStringLiteral("The program to open at login is unknown.");
    std::error_code error;
    // The error is not looked at here; without the folder the write below fails and reports it.
    std::filesystem::create_directories(m_entry.parent_path(), error);
    // The text has no Hidden key, so writing it over an entry that was hidden makes the status
    // enabled again.
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Ovelix Halvon\n"
                                  "Comment=Blocks ads, trackers and malware for every app\n"
                                  "Exec=%1\n"
                                  "Terminal=false\n"
                                  "X-GNOME-Autostart-enabled=true\n")
                       .arg(execLine(m_program));
    if (!AtomicFile::write(m_entry, text.toStdString()))
        return QStringLiteral("Could not write %1.").arg(QString::fromStdString(m_entry.string()));
    return std::nullopt;
}

std::optional<QString> XdgAutostartLoginItem::unregisterItem()
{
    if (!AtomicFile::remove(m_entry))
        return QStringLiteral("Could not remove %1.").arg(QString::fromStdString(m_entry.string()));
    return std::nullopt;
}

} // namespace ovelix
