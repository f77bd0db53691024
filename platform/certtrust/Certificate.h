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

// OpenSSL keeps some state per thread (its error queue among it) and frees
// it when the thread ends, but only while the library itself is still set
// up: a pool thread that outlives the library's exit handler keeps it for
// good. Work that runs on such a thread calls this when it is done.
void releaseThreadCryptoState();

} // namespace ovelix
