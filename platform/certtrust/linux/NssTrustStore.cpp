#include "platform/certtrust/linux/NssTrustStore.h"

#include "platform/certtrust/linux/CertutilProcess.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>

namespace ovelix {

namespace {

using Run = CertutilProcess;

Run runCertutil(const QString& program, const QStringList& arguments)
{
    return CertutilProcess::run(program, arguments);
}

bool hasTrustFlags(const QString& trust)
{
    for (const QChar c : trust)
        if (c != u',')
            return true;
    return false;
}

} // namespace

NssTrustStore::NssTrustStore(QString databaseFolder, QString certutil)
    : m_folder(databaseFolder.isEmpty() ? QDir::homePath() + QStringLiteral("/.pki/nssdb") : std::move(databaseFolder))
    , m_certutil(certutil.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("certutil")) : std::move(certutil))
    , m_vfychain(QFileInfo(m_certutil).dir().filePath(QStringLiteral("vfychain")))
{
}

QString NssTrustStore::nickname(const Certificate& certificate)
{
    return QStringLiteral("Ovelix Halvon CA ") + certificate.sha256();
}

QStringList NssTrustStore::database() const
{
    return {QStringLiteral("-d"), QStringLiteral("sql:") + m_folder};
}

int NssTrustStore::certutil(const QStringList& arguments) const
{
    const Run run = runCertutil(m_certutil, database() + arguments);
    if (!run.started)
        return certutilMissing;
    return run.exitCode == 0 ? TrustStatus::success : certutilFailed;
}

int NssTrustStore::openDatabase(bool create) const
{
    if (m_certutil.isEmpty() || !QFile::exists(m_certutil))
        return certutilMissing;
    if (QFile::exists(m_folder + QStringLiteral("/cert9.db")))
        return TrustStatus::success;
    if (!create)
        return TrustStatus::itemNotFound;
    if (!QDir().mkpath(m_folder))
        return databaseUnavailable;
    QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const int status = certutil({QStringLiteral("-N"), QStringLiteral("--empty-password")});
    return status == certutilFailed ? databaseUnavailable : status;
}

std::vector<NssTrustStore::Entry> NssTrustStore::entries(int* status) const
{
    std::vector<Entry> result;
    const Run run = runCertutil(m_certutil, database() << QStringLiteral("-L"));
    if (!run.started) {
        *status = certutilMissing;
        return result;
    }
    if (run.exitCode != 0) {
        *status = databaseUnavailable;
        return result;
    }
    *status = TrustStatus::success;
    // Lines read "<nickname><spaces><SSL>,<S/MIME>,<JAR>"; the nickname may hold spaces.
    for (const QString& line : QString::fromUtf8(run.out).split(u'\n')) {
        const QString trimmed = line.trimmed();
        const qsizetype gap = trimmed.lastIndexOf(u' ');
        if (gap < 0)
            continue;
        const QString trust = trimmed.mid(gap + 1);
        const QString nickname = trimmed.left(gap).trimmed();
        if (trust.count(u',') == 2 && !nickname.isEmpty())
            result.push_back({nickname, trust});
    }
    return result;
}

bool NssTrustStore::holds(const QString& nickname, const Certificate& certificate) const
{
    // Every certificate stored under the nickname, in PEM form.
    const Run run = runCertutil(m_certutil, database() << QStringLiteral("-L") << QStringLiteral("-n") << nickname
                                                       << QStringLiteral("-a"));
    if (!run.started || run.exitCode != 0)
        return false;
    QByteArray body;
    bool inside = false;
    for (const QByteArray& raw : run.out.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("-----BEGIN")) {
            inside = true;
            body.clear();
        } else if (line.startsWith("-----END")) {
            if (inside && QByteArray::fromBase64(body) == certificate.der())
                return true;
            inside = false;
        } else if (inside) {
            body += line;
        }
    }
    return false;
}

NssTrustStore::Lookup NssTrustStore::find(const Certificate& certificate) const
{
    if (const int status = openDatabase(false); status != TrustStatus::success)
        return {status, std::nullopt};
    int status = TrustStatus::success;
    std::vector<Entry> all = entries(&status);
    if (status != TrustStatus::success)
        return {status, std::nullopt};
    // The same authority may be there under a name the user or a browser
    // gave it: it is found by its bytes, looking under our own name first.
    const QString own = nickname(certificate);
    std::stable_partition(all.begin(), all.end(), [&](const Entry& e) { return e.nickname == own; });
    for (const Entry& entry : all)
        if (holds(entry.nickname, certificate))
            return {TrustStatus::success, entry};
    return {TrustStatus::success, std::nullopt};
}

int NssTrustStore::addCertificate(const Certificate& certificate)
{
    if (const int status = openDatabase(true); status != TrustStatus::success)
        return status;
    const Lookup found = find(certificate);
    if (found.status != TrustStatus::success)
        return found.status;
    // Already there, under whatever name: adding again would reset the trust
    // the entry has.
    if (found.entry)
        return TrustStatus::duplicateItem;
    QTemporaryFile file;
    if (!file.open() || file.write(certificate.der()) != certificate.der().size() || !file.flush())
        return databaseUnavailable;
    // Stored with the trust it is added for, in one step.
    return certutil({QStringLiteral("-A"), QStringLiteral("-n"), nickname(certificate), QStringLiteral("-t"),
                     QStringLiteral("C,,"), QStringLiteral("-i"), file.fileName()});
}

int NssTrustStore::deleteCertificate(const Certificate& certificate)
{
    const Lookup found = find(certificate);
    if (found.status != TrustStatus::success)
        return found.status;
    if (!found.entry)
        return TrustStatus::itemNotFound;
    return certutil({QStringLiteral("-D"), QStringLiteral("-n"), found.entry->nickname});
}

int NssTrustStore::setTrustSettings(const Certificate& certificate)
{
    const Lookup found = find(certificate);
    if (found.status != TrustStatus::success)
        return found.status;
    if (!found.entry)
        return TrustStatus::itemNotFound;
    // A certificate authority for TLS servers; whatever else the entry is
    // trusted for (mail, code) stays as the user set it.
    QStringList fields = found.entry->trust.split(u',');
    if (fields.size() != 3)
        fields = {QString(), QString(), QString()};
    if (fields[0].contains(u'C'))
        return TrustStatus::success;
    fields[0].remove(u'c'); // "valid authority" is part of "trusted authority"
    fields[0] += u'C';
    return certutil({QStringLiteral("-M"), QStringLiteral("-n"), found.entry->nickname, QStringLiteral("-t"),
                     fields.join(u',')});
}

int NssTrustStore::removeTrustSettings(const Certificate& certificate)
{
    const Lookup found = find(certificate);
    if (found.status != TrustStatus::success)
        return found.status;
    if (!found.entry || !hasTrustFlags(found.entry->trust))
        return TrustStatus::itemNotFound;
    return certutil({QStringLiteral("-M"), QStringLiteral("-n"), found.entry->nickname, QStringLiteral("-t"),
                     QStringLiteral(",,")});
}

TrustEvaluation NssTrustStore::evaluate(const Certificate& certificate)
{
    if (const int status = openDatabase(false); status == TrustStatus::itemNotFound)
        return {TrustStatus::success, false}; // no database yet: nothing is trusted
    else if (status != TrustStatus::success)
        return {status, false};
    // NSS's own verdict on these very bytes as a TLS server authority (trust
    // flags, validity period, CA constraints), whatever name the entry has.
    QTemporaryFile file;
    if (!file.open() || file.write(certificate.der()) != certificate.der().size() || !file.flush())
        return {databaseUnavailable, false};
    const Run run = runCertutil(m_vfychain, {QStringLiteral("-d"), QStringLiteral("sql:") + m_folder,
                                             QStringLiteral("-u"), QStringLiteral("3"), file.fileName()});
    if (!run.started)
        return {certutilMissing, false};
    return {TrustStatus::success, run.exitCode == 0};
}

std::optional<QString> NssTrustStore::errorMessage(int status) const
{
    switch (status) {
    case certutilMissing:
        return QStringLiteral("certutil is not installed, so the certificate cannot be trusted. "
                              "Install the package libnss3-tools and try again.");
    case databaseUnavailable:
        return QStringLiteral("The certificate database in %1 could not be opened or created.").arg(m_folder);
    case certutilFailed:
        return QStringLiteral("certutil could not change the certificate database in %1.").arg(m_folder);
    default:
        return std::nullopt;
    }
}

} // namespace ovelix
