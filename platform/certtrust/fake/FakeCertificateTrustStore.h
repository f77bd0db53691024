#pragma once

#include "platform/certtrust/Interface.h"

#include <QStringList>

#include <map>
#include <set>

namespace ovelix {

// A scriptable trust store: each operation answers the status set for it
// (success by default) and records its call; successful operations update an
// in-memory store so evaluation follows them unless `evaluation` is set.
class FakeCertificateTrustStore final : public CertificateTrustStore {
public:
    int addCertificate(const Certificate& certificate) override;
    int deleteCertificate(const Certificate& certificate) override;
    int setTrustSettings(const Certificate& certificate) override;
    int removeTrustSettings(const Certificate& certificate) override;
    TrustEvaluation evaluate(const Certificate& certificate) override;
    std::optional<QString> errorMessage(int status) const override;

    int addStatus = TrustStatus::success;
    int deleteStatus = TrustStatus::success;
    int setTrustStatus = TrustStatus::success;
    int removeTrustStatus = TrustStatus::success;
    std::optional<TrustEvaluation> evaluation;
    std::map<int, QString> messages;

    QStringList calls; // "add", "delete", "setTrust", "removeTrust", "evaluate"
    std::set<QString> stored;  // SHA-256 of stored certificates
    std::set<QString> trusted; // SHA-256 of trusted certificates
};

} // namespace ovelix
