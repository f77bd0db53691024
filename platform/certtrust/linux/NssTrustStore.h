#pragma once

#include "platform/certtrust/Interface.h"

#include <QStringList>

#include <optional>

namespace ovelix {

// The user's NSS database (sql:$HOME/.pki/nssdb), which Chromium, GNOME Web
// and other NSS programs read, changed with certutil (package libnss3-tools).
// Each certificate is kept under a nickname made from its SHA-256, so that
// authorities with the same subject never stand for one another.
class NssTrustStore final : public CertificateTrustStore {
public:
    static constexpr int certutilMissing = -91001;
    static constexpr int databaseUnavailable = -91002;
    static constexpr int certutilFailed = -91003;

    // Empty arguments: $HOME/.pki/nssdb, certutil from PATH.
    explicit NssTrustStore(QString databaseFolder = {}, QString certutil = {});

    int addCertificate(const Certificate& certificate) override;
    int deleteCertificate(const Certificate& certificate) override;
    int setTrustSettings(const Certificate& certificate) override;
    int removeTrustSettings(const Certificate& certificate) override;
    TrustEvaluation evaluate(const Certificate& certificate) override;
    std::optional<QString> errorMessage(int status) const override;

    static QString nickname(const Certificate& certificate);
    const QString& databaseFolder() const { return m_folder; }

private:
    struct Lookup {
        int status = TrustStatus::success;
        std::optional<QString> trust; // "SSL,S/MIME,JAR" flags when present
    };
    int openDatabase(bool create) const;
    Lookup find(const QString& nickname) const;
    int certutil(const QStringList& arguments) const;
    QStringList database() const;

    QString m_folder;
    QString m_certutil;
};

} // namespace ovelix
