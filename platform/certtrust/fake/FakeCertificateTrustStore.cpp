#include "platform/certtrust/fake/FakeCertificateTrustStore.h"

namespace ovelix {

int FakeCertificateTrustStore::addCertificate(const Certificate& certificate)
{
    calls << QStringLiteral("add");
    if (addStatus == TrustStatus::success)
        stored.insert(certificate.sha256());
    return addStatus;
}

int FakeCertificateTrustStore::deleteCertificate(const Certificate& certificate)
{
    calls << QStringLiteral("delete");
    if (deleteStatus == TrustStatus::success) {
        stored.erase(certificate.sha256());
        trusted.erase(certificate.sha256());
    }
    return deleteStatus;
}

int FakeCertificateTrustStore::setTrustSettings(const Certificate& certificate)
{
    calls << QStringLiteral("setTrust");
    if (setTrustStatus == TrustStatus::success)
        trusted.insert(certificate.sha256());
    return setTrustStatus;
}

int FakeCertificateTrustStore::removeTrustSettings(const Certificate& certificate)
{
    calls << QStringLiteral("removeTrust");
    if (removeTrustStatus == TrustStatus::success)
        trusted.erase(certificate.sha256());
    return removeTrustStatus;
}

TrustEvaluation FakeCertificateTrustStore::evaluate(const Certificate& certificate)
{
    calls << QStringLiteral("evaluate");
    if (evaluation)
        return *evaluation;
    return {TrustStatus::success, trusted.count(certificate.sha256()) > 0};
}

std::optional<QString> FakeCertificateTrustStore::errorMessage(int status) const
{
    const auto it = messages.find(status);
    return it == messages.end() ? std::nullopt : std::optional<QString>(it->second);
}

} // namespace ovelix
