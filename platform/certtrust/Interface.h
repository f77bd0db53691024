#pragma once

#include "platform/certtrust/Certificate.h"

#include <QString>
#include <QStringList>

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

// The certificate databases that browsers and mail programs keep in each of
// their profiles, apart from the user's store (Firefox and Thunderbird read
// only their own). Every operation blocks the calling thread and keeps no
// state between calls, so it may run on any thread.
class ProfileCertificateStores {
public:
    virtual ~ProfileCertificateStores() = default;

    // Adds the certificate, trusted as an authority for TLS servers, to the
    // database of every profile found now; returns the profiles it could not
    // be added to.
    virtual QStringList addToProfiles(const Certificate& certificate) = 0;
    // Takes it out of every profile's database again; returns the profiles
    // where that failed.
    virtual QStringList removeFromProfiles(const Certificate& certificate) = 0;
};

} // namespace ovelix
