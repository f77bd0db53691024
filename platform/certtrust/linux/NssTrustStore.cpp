#include "platform/certtrust/linux/NssTrustStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace ovelix {

namespace {

struct Run {
    bool started = false;
    int exitCode = -1;
    QByteArray out;
};

// certutil never gets a terminal to ask on: standard input is closed and a
// hung run is stopped, so a password-protected database fails instead of
// waiting for an answer nobody can give.
Run runCertutil(const QString& program, const QStringList& arguments)
{
    Run run;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(-1))
        return run;
    run.started = true;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(-1);
        return run;
    }
    run.out = process.readAll();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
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

NssTrustStore::Lookup NssTrustStore::find(const QString& nickname) const
{
    if (const int status = openDatabase(false); status != TrustStatus::success)
        return {status, std::nullopt};
    const Run run = runCertutil(m_certutil, database() << QStringLiteral("-L"));
    if (!run.started)
        return {certutilMissing, std::nullopt};
    if (run.exitCode != 0)
        return {databaseUnavailable, std::nullopt};
    // Lines read "<nickname><spaces><SSL>,<S/MIME>,<JAR>"; the nickname may hold spaces.
    for (const QString& line : QString::fromUtf8(run.out).split(u'\n')) {
        const QString trimmed = line.trimmed();
        const qsizetype gap = trimmed.lastIndexOf(u' ');
        if (gap < 0)
            continue;
        const QString trust = trimmed.mid(gap + 1);
        if (trust.count(u',') == 2 && trimmed.left(gap).trimmed() == nickname)
            return {TrustStatus::success, trust};
    }
    return {TrustStatus::success, std::nullopt};
}

int NssTrustStore::addCertificate(const Certificate& certificate)
{
    if (const int status = openDatabase(true); status != TrustStatus::success)
        return status;
    const QString name = nickname(certificate);
    const Lookup found = find(name);
    if (found.status != TrustStatus::success)
        return found.status;
    if (found.trust)
        return TrustStatus::duplicateItem;
    QTemporaryFile file;
    if (!file.open() || file.write(certificate.der()) != certificate.der().size() || !file.flush())
        return databaseUnavailable;
    return certutil({QStringLiteral("-A"), QStringLiteral("-n"), name, QStringLiteral("-t"), QStringLiteral(",,"),
                     QStringLiteral("-i"), file.fileName()});
}

int NssTrustStore::deleteCertificate(const Certificate& certificate)
{
    const QString name = nickname(certificate);
    const Lookup found = find(name);
    if (found.status != TrustStatus::success)
        return found.status;
    if (!found.trust)
        return TrustStatus::itemNotFound;
    return certutil({QStringLiteral("-D"), QStringLiteral("-n"), name});
}

int NssTrustStore::setTrustSettings(const Certificate& certificate)
{
    const QString name = nickname(certificate);
    const Lookup found = find(name);
    if (found.status != TrustStatus::success)
        return found.status;
    if (!found.trust)
        return TrustStatus::itemNotFound;
    // A certificate authority for TLS servers only: not for mail or code.
    return certutil({QStringLiteral("-M"), QStringLiteral("-n"), name, QStringLiteral("-t"), QStringLiteral("C,,")});
}

int NssTrustStore::removeTrustSettings(const Certificate& certificate)
{
    const QString name = nickname(certificate);
    const Lookup found = find(name);
    if (found.status != TrustStatus::success)
        return found.status;
    if (!found.trust || !hasTrustFlags(*found.trust))
        return TrustStatus::itemNotFound;
    return certutil({QStringLiteral("-M"), QStringLiteral("-n"), name, QStringLiteral("-t"), QStringLiteral(",,")});
}

TrustEvaluation NssTrustStore::evaluate(const Certificate& certificate)
{
    const QString name = nickname(certificate);
    const Lookup found = find(name);
    if (found.status == TrustStatus::itemNotFound)
        return {TrustStatus::success, false}; // no database yet: nothing is trusted
    if (found.status != TrustStatus::success)
        return {found.status, false};
    if (!found.trust)
        return {TrustStatus::success, false};
    // NSS's own verdict as a TLS server authority: trust flags, validity
    // period and CA constraints, as NSS programs will judge it.
    const Run run = runCertutil(m_certutil, database() << QStringLiteral("-V") << QStringLiteral("-n") << name
                                                       << QStringLiteral("-u") << QStringLiteral("L"));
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
