#pragma once

#include "platform/certtrust/Certificate.h"
#include "platform/certtrust/Interface.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace ovelix {

// Trust in the engine's certificate authority, kept in the user's certificate
// store. The operations keep no state and never throw: the two changes return
// the sentence to show when they failed and nothing when they succeeded.
class CertificateTrust {
public:
    explicit CertificateTrust(CertificateTrustStore& store);

    // The certificate in a PEM file: armour lines dropped, the body lines
    // joined and decoded as strict Base64 (a carriage return or a space left
    // in a line fails). None when anything is wrong.
    static std::optional<Certificate> loadCertificate(const QString& path);
    // Base64 with nothing ignored: only the 64-letter alphabet, and at most
    // two "=" that end a text whose length is a multiple of four.
    static std::optional<QByteArray> decodeBase64(const QByteArray& text);

    bool isCertificateTrusted(const QString& path) const;
    std::optional<QString> trustCertificate(const QString& path) const;
    std::optional<QString> removeCertificateTrust(const QString& path) const;

private:
    CertificateTrustStore& m_store;
};

} // namespace ovelix
