#include "platform/certtrust/linux/NssTrustStore.h"

#include "tests/platform/certtrust/TestAuthority.h"
#include "tests/support/HangLimit.h"
#include "tests/support/TempDir.h"

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

using ovelix::Certificate;
using ovelix::NssTrustStore;
using ovelix::test::TempDir;
using ovelix::test::certificateOf;
namespace TrustStatus = ovelix::TrustStatus;

namespace {

class NssTrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("certutil").isEmpty())
            GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    }
    QString folder() const { return QString::fromStdString((dir / "home" / ".pki" / "nssdb").string()); }

    TempDir dir;
};

} // namespace

TEST_F(NssTrustStoreTest, AddsTrustsChecksAndTakesBackACertificateAuthority)
{
    NssTrustStore store(folder());
    const Certificate authority = certificateOf(ovelix::test::makeAuthorityPem());

    // Nothing is trusted before the database exists, and asking creates nothing.
    EXPECT_FALSE(store.evaluate(authority).trusted);
    EXPECT_EQ(store.removeTrustSettings(authority), TrustStatus::itemNotFound);
    EXPECT_FALSE(std::filesystem::exists(dir / "home"));

    // Added with the trust it is added for, in one step.
    EXPECT_EQ(store.addCertificate(authority), TrustStatus::success);
    EXPECT_TRUE(std::filesystem::exists(dir / "home" / ".pki" / "nssdb" / "cert9.db"));
    EXPECT_EQ(store.addCertificate(authority), TrustStatus::duplicateItem);
    EXPECT_TRUE(store.evaluate(authority).trusted);
    EXPECT_EQ(store.setTrustSettings(authority), TrustStatus::success);
    EXPECT_EQ(store.evaluate(authority).status, TrustStatus::success);
    EXPECT_TRUE(store.evaluate(authority).trusted);

    // Another authority with the same name stays apart from this one.
    const Certificate twin = certificateOf(ovelix::test::makeAuthorityPem());
    EXPECT_FALSE(store.evaluate(twin).trusted);
    EXPECT_EQ(store.setTrustSettings(twin), TrustStatus::itemNotFound);
    EXPECT_EQ(store.addCertificate(twin), TrustStatus::success);
    EXPECT_EQ(store.removeTrustSettings(twin), TrustStatus::success);
    EXPECT_FALSE(store.evaluate(twin).trusted);
    EXPECT_EQ(store.removeTrustSettings(twin), TrustStatus::itemNotFound) << "no trust left to remove";
    EXPECT_TRUE(store.evaluate(authority).trusted);

    EXPECT_EQ(store.removeTrustSettings(authority), TrustStatus::success);
    EXPECT_FALSE(store.evaluate(authority).trusted);
    EXPECT_EQ(store.setTrustSettings(authority), TrustStatus::success) << "stored, so it can be trusted again";
    EXPECT_TRUE(store.evaluate(authority).trusted);
    EXPECT_EQ(store.deleteCertificate(authority), TrustStatus::success);
    EXPECT_FALSE(store.evaluate(authority).trusted);
    EXPECT_EQ(store.deleteCertificate(authority), TrustStatus::itemNotFound);
    EXPECT_EQ(store.setTrustSettings(authority), TrustStatus::itemNotFound);
    EXPECT_EQ(store.deleteCertificate(twin), TrustStatus::success);
}

// The same authority imported before under a name of the user's (by hand or
// by a browser): it is recognised as trusted, trusting it keeps what the user
// set, and nothing ever resets its trust by adding it again.
TEST_F(NssTrustStoreTest, AnAuthorityStoredUnderAnotherNicknameIsTheSameAuthority)
{
    const std::string pem = ovelix::test::makeAuthorityPem("Engine CA");
    const Certificate authority = certificateOf(pem);
    TempDir::write(dir / "ca.pem", pem);
    auto certutil = [&](QStringList arguments) {
        QProcess p;
        p.start(QStandardPaths::findExecutable("certutil"), QStringList{"-d", "sql:" + folder()} + arguments);
        p.waitForFinished(ovelix::test::kHangLimitMs);
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    std::filesystem::create_directories(dir / "home" / ".pki" / "nssdb");
    certutil({"-N", "--empty-password"});
    certutil({"-A", "-n", "Imported by hand", "-t", "C,C,", "-a", "-i", QString::fromStdString((dir / "ca.pem").string())});

    NssTrustStore store(folder());
    EXPECT_TRUE(store.evaluate(authority).trusted);
    EXPECT_EQ(store.addCertificate(authority), TrustStatus::duplicateItem);
    EXPECT_EQ(store.setTrustSettings(authority), TrustStatus::success);
    EXPECT_TRUE(store.evaluate(authority).trusted);
    const QString listing = certutil({"-L"});
    EXPECT_TRUE(listing.contains(QRegularExpression("Imported by hand +C,C, ")))  << listing.toStdString();
    EXPECT_FALSE(listing.contains(NssTrustStore::nickname(authority))) << listing.toStdString();

    // Untrusted by the user, then trusted through us: mail trust they set stays.
    certutil({"-M", "-n", "Imported by hand", "-t", "c,C,"});
    EXPECT_FALSE(store.evaluate(authority).trusted);
    EXPECT_EQ(store.setTrustSettings(authority), TrustStatus::success);
    EXPECT_TRUE(store.evaluate(authority).trusted);
    EXPECT_TRUE(certutil({"-L"}).contains(QRegularExpression("Imported by hand +C,C, ")));

    EXPECT_EQ(store.removeTrustSettings(authority), TrustStatus::success);
    EXPECT_FALSE(store.evaluate(authority).trusted);
    EXPECT_EQ(store.deleteCertificate(authority), TrustStatus::success);
    EXPECT_FALSE(certutil({"-L"}).contains("Imported by hand"));
}

TEST_F(NssTrustStoreTest, OnlyACurrentAuthorityCountsAsTrusted)
{
    NssTrustStore store(folder());
    struct Case {
        const char* name;
        std::string pem;
    };
    const Case cases[] = {
        {"expired", ovelix::test::makeAuthorityPem("Expired CA", -30, -1)},
        {"not yet valid", ovelix::test::makeAuthorityPem("Future CA", 5, 30)},
        {"not an authority", ovelix::test::makeAuthorityPem("Leaf", -1, 30, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Certificate certificate = certificateOf(c.pem);
        ASSERT_EQ(store.addCertificate(certificate), TrustStatus::success);
        ASSERT_EQ(store.setTrustSettings(certificate), TrustStatus::success);
        EXPECT_FALSE(store.evaluate(certificate).trusted);
    }
}

TEST_F(NssTrustStoreTest, WithoutCertutilEveryChangeFailsWithASentence)
{
    NssTrustStore store(folder(), QString::fromStdString((dir / "no-certutil").string()));
    const Certificate authority = certificateOf(ovelix::test::makeAuthorityPem());
    const int status = store.addCertificate(authority);
    EXPECT_EQ(status, NssTrustStore::certutilMissing);
    ASSERT_TRUE(store.errorMessage(status).has_value());
    EXPECT_TRUE(store.errorMessage(status)->contains("libnss3-tools"));
    EXPECT_FALSE(store.evaluate(authority).trusted);
    EXPECT_EQ(store.errorMessage(TrustStatus::duplicateItem), std::nullopt);
}

TEST_F(NssTrustStoreTest, ADatabaseThatCannotBeMadeIsReported)
{
    TempDir::write(dir / "home", "a file where the home folder should be");
    NssTrustStore store(folder());
    EXPECT_EQ(store.addCertificate(certificateOf(ovelix::test::makeAuthorityPem())), NssTrustStore::databaseUnavailable);
}

TEST(Certificate, AcceptsExactlyOneDerCertificate)
{
    const Certificate authority = certificateOf(ovelix::test::makeAuthorityPem());
    EXPECT_TRUE(Certificate::fromDer(authority.der()).has_value());
    EXPECT_FALSE(Certificate::fromDer(authority.der() + QByteArray("\0", 1)).has_value());
    EXPECT_FALSE(Certificate::fromDer(authority.der().left(authority.der().size() - 1)).has_value());
    EXPECT_FALSE(Certificate::fromDer(QByteArray("hello")).has_value());
    EXPECT_FALSE(Certificate::fromDer({}).has_value());
    EXPECT_EQ(authority.sha256().size(), 64);
}
