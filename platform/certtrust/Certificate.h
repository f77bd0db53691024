#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

typedef struct x509_st X509;

namespace ovelix {

// One X.509 certificate, parsed by OpenSSL from its DER bytes.
class Certificate {
public:
    // None unless the bytes are exactly one DER-encoded certificate.
    static std::optional<Certificate> fromDer(const QByteArray& der);

    const QByteArray& der() const { return m_der; }
    // SHA-256 of the DER bytes, upper-case hex.
    QString sha256() const;
    X509* x509() const { return m_x509.get(); }

private:
    QByteArray m_der;
    std::shared_ptr<X509> m_x509;
};

} // namespace ovelix
