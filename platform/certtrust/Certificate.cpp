#include "platform/certtrust/Certificate.h"

#include <QCryptographicHash>

#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace ovelix {

std::optional<Certificate> Certificate::fromDer(const QByteArray& der)
{
    if (der.isEmpty())
        return std::nullopt;
    auto* data = reinterpret_cast<const unsigned char*>(der.constData());
    const unsigned char* cursor = data;
    X509* parsed = d2i_X509(nullptr, &cursor, long(der.size()));
    if (!parsed)
        return std::nullopt;
    Certificate certificate;
    certificate.m_x509.reset(parsed, X509_free);
    // Bytes after the certificate mean this was not one certificate.
    if (cursor != data + der.size())
        return std::nullopt;
    certificate.m_der = der;
    return certificate;
}

QString Certificate::sha256() const
{
    return QString::fromLatin1(QCryptographicHash::hash(m_der, QCryptographicHash::Sha256).toHex().toUpper());
}

void releaseThreadCryptoState()
{
    OPENSSL_thread_stop();
}

} // namespace ovelix
