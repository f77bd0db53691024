/*
 * Reads a PEM certificate from disk and checks, grants or removes its trust through a
 * CertificateTrustStore. The three operations all begin with loadCertificate, which passes the
 * joined body to decodeBase64 and the resulting bytes to Certificate::fromDer. The file is read
 * anew on each call, so the answer follows what the path holds at that moment.
 */
#include "app/engine/CertificateTrust.h"

#include <QFile>
#include <QStringDecoder>

namespace ovelix {

namespace {

// "A" gives 0, "a" 26, "0" 52 and "/" 63. Any other character, "=" included, gives -1, so callers
// must test for a negative value; 0 is a valid one.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

CertificateTrust::CertificateTrust(CertificateTrustStore& store)
    : m_store(store)
{
}

std::optional<QByteArray> CertificateTrust::decodeBase64(const QByteArray& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    if (text.endsWith("=="))
        padding = 2;
    else if (text.endsWith('='))
        padding = 1;
    QByteArray bytes;
    bytes.reserve(text.size() / 4 * 3);
    quint32 bits = 0;
    int count = 0;
    for (qsizetype i = 0; i < text.size() - padding; ++i) {
        const int value = base64Value(text[i]);
        if (value < 0)
            return std::nullopt; // also a "=" before the end
        bits = (bits << 6) | quint32(value);
        if (++count == 4) {
            bytes += char(bits >> 16);
            bytes += char(bits >> 8);
            bytes += char(bits);
            bits = 0;
            count = 0;
        }
    }
    // Padding leaves a short last group in bits. "TQ==" leaves the values 19 and 16, so bits is
    // 1232, and 1232 >> 4 is 77, the byte "M". "TWE=" leaves 79236: >> 10 gives 77, and >> 2 cut
    // to eight bits gives 97, "a".
    if (padding == 2) {
        bytes += char(bits >> 4);
    } else if (padding == 1) {
        bytes += char(bits >> 10);
        bytes += char(bits >> 2);
    }
    return bytes;
}

std::optional<Certificate> CertificateTrust::loadCertificate(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    // Stateless makes a multi-byte sequence cut off at the end of the file count as an error. The
    // conversion to QString is what runs the decoder, so hasError() has to be asked after it.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    if (utf8.hasError())
        return std::nullopt;

    QByteArray body;
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(QStringLiteral("-----")))
            continue;
        body += line.toUtf8();
    }
    const auto der = decodeBase64(body);
    if (!der)
        return std::nullopt;
    return Certificate::fromDer(*der);
}

bool CertificateTrust::isCertificateTrusted(const QString& path) const
{
    const auto certificate = loadCertificate(path);
    if (!certificate)
        return false;
    const TrustEvaluation evaluation = m_store.evaluate(*certificate);
    return evaluation.status == TrustStatus::success && evaluation.trusted;
}

std::optional<QString> CertificateTrust::trustCertificate(const QString& path) const
{
    const auto certificate = loadCertificate(path);
    if (!certificate)
        return QStringLiteral("The certificate file could not be read.");

    const int added = m_store.addCertificate(*certificate);
    // A duplicate counts as added: after a cancelled confirmation the certificate is already in
    // the store, and a second try must still reach setTrustSettings.
    if (added != TrustStatus::success && added != TrustStatus::duplicateItem)
        return m_store.errorMessage(added).value_or(QStringLiteral("The certificate could not be added to your certificate database."));

    const int trusted = m_store.setTrustSettings(*certificate);
    if (trusted == TrustStatus::success)
        return std::nullopt;
    if (trusted == TrustStatus::authorizationCanceled)
        return QStringLiteral("You cancelled the confirmation, so the certificate is not trusted yet.");
    return m_store.errorMessage(trusted).value_or(QStringLiteral("Your certificate database did not accept the trust setting."));
}

std::optional<QString> CertificateTrust::removeCertificateTrust(const QString& path) const
{
    // Without a readable certificate there is nothing to look up, and that counts as success here,
    // unlike in trustCertificate.
    const auto certificate = loadCertificate(path);
    if (!certificate)
        return std::nullopt;
    const int removed = m_store.removeTrustSettings(*certificate);
    // The certificate leaves the store whatever became of its trust setting.
    m_store.deleteCertificate(*certificate);
    if (removed == TrustStatus::success || removed == TrustStatus::itemNotFound)
        return std::nullopt;
    return m_store.errorMessage(removed).value_or(QStringLiteral("The trust setting could not be removed."));
}

} // namespace ovelix
