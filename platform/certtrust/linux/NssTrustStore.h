#pragma once

#include "platform/certtrust/Interface.h"

#include <QStringList>

#include <optional>
#include <vector>

namespace ovelix {

// The user's NSS database (sql:$HOME/.pki/nssdb), which Chromium, GNOME Web
// and other NSS programs read, changed with certutil (package libnss3-tools).
// A certificate is found by its DER bytes, under whatever nickname it is stored
// (the user or a browser may have imported the same authority before); one
// this store adds is named after its SHA-256, so that authorities with the
// same subject never stand for one another. Trust is judged by NSS itself
// (vfychain, beside certutil in libnss3-tools) on the certificate's bytes.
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
    struct Entry {
        QString nickname;
        QString trust; // "SSL,S/MIME,JAR" flags
    };
    struct Lookup {
        int status = TrustStatus::success;
        std::optional<Entry> entry; // the entry holding the certificate
    };
    int openDatabase(bool create) const;
    std::vector<Entry> entries(int* status) const;
    bool holds(const QString& nickname, const Certificate& certificate) const;
    Lookup find(const Certificate& certificate) const;
    int certutil(const QStringList& arguments) const;
    QStringList database() const;

    QString m_folder;
    QString m_certutil;
    QString m_vfychain;
};

} // namespace ovelix
