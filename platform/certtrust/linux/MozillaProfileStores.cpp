#include "platform/certtrust/linux/MozillaProfileStores.h"

#include "platform/certtrust/linux/CertutilProcess.h"
#include "platform/certtrust/linux/NssTrustStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace ovelix {

namespace {

// Far above any real list; a larger file is not one of these programs'.
constexpr qint64 kMaxIniSize = 1 << 20;

struct IniEntry {
    QString section;
    QString key;
    QString value;
};

std::vector<IniEntry> readIni(const QString& path)
{
    std::vector<IniEntry> entries;
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly) || file.size() > kMaxIniSize)
        return entries;
    QString section;
    for (const QString& raw : QString::fromUtf8(file.read(kMaxIniSize)).split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            section = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (equals <= 0 || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        entries.push_back({section, line.left(equals).trimmed(), line.mid(equals + 1).trimmed()});
    }
    return entries;
}

// A relative path must name a folder inside the root, never climb out of it.
QString resolvedFolder(const QString& root, const QString& path, bool relative)
{
    if (path.isEmpty())
        return {};
    if (!relative)
        return QDir::isAbsolutePath(path) ? QDir::cleanPath(path) : QString();
    const QString joined = QDir::cleanPath(root + u'/' + path);
    if (QDir::isAbsolutePath(path) || !joined.startsWith(QDir::cleanPath(root) + u'/'))
        return {};
    return joined;
}

// The profiles one place lists: every [Profile…] section, and the defaults
// of the program's installations ([Install…] sections, installs.ini), which
// are paths relative to the place.
QStringList listedProfiles(const QString& root)
{
    QStringList folders;
    struct Profile {
        QString path;
        bool relative = true;
    };
    std::map<QString, Profile> profiles;
    for (const IniEntry& e : readIni(root + QStringLiteral("/profiles.ini"))) {
        if (e.section.startsWith(QStringLiteral("Profile"))) {
            if (e.key == u"Path")
                profiles[e.section].path = e.value;
            else if (e.key == u"IsRelative")
                profiles[e.section].relative = e.value != u"0";
        } else if (e.section.startsWith(QStringLiteral("Install")) && e.key == u"Default") {
            folders << resolvedFolder(root, e.value, true);
        }
    }
    QStringList listed;
    for (const auto& [section, profile] : profiles)
        listed << resolvedFolder(root, profile.path, profile.relative);
    for (const IniEntry& e : readIni(root + QStringLiteral("/installs.ini")))
        if (e.key == u"Default")
            folders << resolvedFolder(root, e.value, true);
    return listed + folders;
}

bool hasDatabase(const QString& folder)
{
    return QFileInfo(folder + QStringLiteral("/cert9.db")).isFile();
}

} // namespace

MozillaProfileStores::MozillaProfileStores(QString home, QString configHome, QString certutil)
    : m_certutil(certutil.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("certutil")) : std::move(certutil))
{
    // A home given without its configuration folder has the default one.
    if (configHome.isEmpty() && home.isEmpty())
        configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    m_home = home.isEmpty() ? QDir::homePath() : std::move(home);
    m_configHome = configHome.isEmpty() ? m_home + QStringLiteral("/.config") : std::move(configHome);
}

QStringList MozillaProfileStores::profileRoots() const
{
    const QString snap = m_home + QStringLiteral("/snap/%1/common");
    const QString flatpak = m_home + QStringLiteral("/.var/app/%1");
    return {
        // Firefox: the XDG folder of recent releases, the older dot folder,
        // then the snap's and the flatpak's own homes.
        m_configHome + QStringLiteral("/mozilla/firefox"),
        m_home + QStringLiteral("/.mozilla/firefox"),
        snap.arg(u"firefox") + QStringLiteral("/.mozilla/firefox"),
        snap.arg(u"firefox") + QStringLiteral("/.config/mozilla/firefox"),
        flatpak.arg(u"org.mozilla.firefox") + QStringLiteral("/.mozilla/firefox"),
        flatpak.arg(u"org.mozilla.firefox") + QStringLiteral("/config/mozilla/firefox"),
        // Thunderbird, in the same places.
        m_configHome + QStringLiteral("/thunderbird"),
        m_home + QStringLiteral("/.thunderbird"),
        snap.arg(u"thunderbird") + QStringLiteral("/.thunderbird"),
        flatpak.arg(u"org.mozilla.Thunderbird") + QStringLiteral("/.thunderbird"),
        flatpak.arg(u"org.mozilla.Thunderbird") + QStringLiteral("/config/thunderbird"),
    };
}

QStringList MozillaProfileStores::profileFolders() const
{
    QStringList folders;
    for (const QString& root : profileRoots())
        for (const QString& folder : listedProfiles(root)) {
            if (folder.isEmpty() || folders.contains(folder))
                continue;
            const QFileInfo info(folder);
            if (info.isDir() && !info.isSymLink())
                folders << folder;
        }
    return folders;
}

QStringList MozillaProfileStores::addToProfiles(const Certificate& certificate)
{
    const QStringList folders = profileFolders();
    if (folders.isEmpty())
        return {};
    QTemporaryFile file;
    if (m_certutil.isEmpty() || !file.open() || file.write(certificate.der()) != certificate.der().size()
        || !file.flush())
        return folders;
    QStringList failed;
    // Adding under the same nickname again only sets the trust again; a
    // profile Firefox has not opened yet gets its database made here, empty
    // password and all, as Firefox itself would make it.
    for (const QString& folder : folders) {
        const CertutilProcess run = CertutilProcess::run(
            m_certutil, {QStringLiteral("-A"), QStringLiteral("-d"), QStringLiteral("sql:") + folder,
                         QStringLiteral("-n"), NssTrustStore::nickname(certificate), QStringLiteral("-t"),
                         QStringLiteral("C,,"), QStringLiteral("-i"), file.fileName()});
        if (!run.started || run.exitCode != 0)
            failed << folder;
    }
    return failed;
}

QStringList MozillaProfileStores::removeFromProfiles(const Certificate& certificate)
{
    QStringList failed;
    for (const QString& folder : profileFolders()) {
        if (!hasDatabase(folder))
            continue; // nothing was ever stored there
        const CertutilProcess run =
            CertutilProcess::run(m_certutil, {QStringLiteral("-D"), QStringLiteral("-d"), QStringLiteral("sql:") + folder,
                                              QStringLiteral("-n"), NssTrustStore::nickname(certificate)});
        if (run.started && run.exitCode != 0 && run.out.contains("could not find certificate named"))
            continue; // not there: already as it should be
        if (!run.started || run.exitCode != 0)
            failed << folder;
    }
    return failed;
}

} // namespace ovelix
