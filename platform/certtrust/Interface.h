#pragma once

#include "platform/certtrust/Certificate.h"

#include <QString>

#include <optional>

namespace ovelix {

// Outcomes of the trust store's operations. 0 is success; the named
// statuses are the ones callers treat specially; implementations add their own
// negative statuses, each with its sentence from errorMessage().
namespace TrustStatus {
constexpr int success = 0;
constexpr int duplicateItem = -25299;         // already in the store
constexpr int itemNotFound = -25300;          // no such certificate or trust setting
constexpr int authorizationCanceled = -60006; // the user cancelled a confirmation
} // namespace TrustStatus

struct TrustEvaluation {
    int status = TrustStatus::success; // of setting the evaluation up
    bool trusted = false;
};

// The user's store of certificates and their trust settings. Every operation
// blocks the calling thread (including any confirmation the user is asked for)
// and keeps no state between calls, so it may run on any thread.
class CertificateTrustStore {
public:
    virtual ~CertificateTrustStore() = default;

    virtual int addCertificate(const Certificate& certificate) = 0;
    virtual int deleteCertificate(const Certificate& certificate) = 0;
    // Trusts the certificate as a certificate authority for TLS servers.
    virtual int setTrustSettings(const Certificate& certificate) = 0;
    virtual int removeTrustSettings(const Certificate& certificate) = 0;
    // Whether the certificate is a trusted authority now (and within its
    // validity period).
    virtual TrustEvaluation evaluate(const Certificate& certificate) = 0;
    // The store's own sentence for a status, when it has one.
    virtual std::optional<QString> errorMessage(int status) const = 0;
};

} // namespace ovelix
