// Certificate trust as the model asks for it, against a temporary home with
// the user's NSS database and Firefox profiles, with the real certutil: the
// user's database changes at once, the profiles away from the main thread.
#include "app/shell/SystemProxyAdapter.h"

#include "tests/app/shell/HomeTrust.h"
#include "tests/platform/certtrust/TestAuthority.h"
#include "tests/support/HangLimit.h"
#include "tests/support/TempDir.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ovelix;
using ovelix::test::TempDir;

namespace {

class SystemProxyAdapterTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        certutil = QStandardPaths::findExecutable("certutil");
        if (certutil.isEmpty())
            GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
        // Runs on a profile wait until the test lets them go (bounded), so a
        // profile run on the caller's thread would hold the caller up and
        // find nothing let go.
        TempDir::write(dir / "certutil",
                       "#!/bin/sh\n"
                       "case \"$*\" in *mozilla*)\n"
                       "  i=0; while [ ! -e '" + (dir / "go").string() + "' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
                       "  [ -e '" + (dir / "go").string() + "' ] || exit 7;;\n"
                       "esac\n"
                       "exec '" + certutil.toStdString() + "' \"$@\"\n");
        ::chmod((dir / "certutil").c_str(), 0755);
        TempDir::write(dir / "ca.pem", ovelix::test::makeAuthorityPem("Ovelix Personal CA"));
        profile("a1.default-esr");
        profile("b2.listed-only");
        writeProfiles({"a1.default-esr", "b2.listed-only"});
        TempDir::write(dir / firefox / "installs.ini", "[4F96D1932A9F858E]\nDefault=a1.default-esr\n");
    }

    std::unique_ptr<SystemProxyAdapter> adapter() { return home.application(); }
    QString at(const std::string& inHome) const { return QString::fromStdString((dir / "home" / inHome).string()); }
    QString authority() const { return QString::fromStdString((dir / "ca.pem").string()); }
    void profile(const std::string& name) const { std::filesystem::create_directories(dir / "home" / firefox / name); }
    void writeProfiles(const std::vector<std::string>& names) const
    {
        std::string ini;
        for (size_t i = 0; i < names.size(); ++i)
            ini += "[Profile" + std::to_string(i) + "]\nName=p" + std::to_string(i) + "\nIsRelative=1\nPath=" +
                   names[i] + "\n\n";
        TempDir::write(dir / "home" / firefox / "profiles.ini", ini + "[General]\nVersion=2\n");
    }
    void letProfileRunsGo() const { TempDir::write(dir / "go", ""); }
    void holdProfileRuns() const { std::filesystem::remove(dir / "go"); }
    // The trust a database gives the authority's nickname, "" when absent.
    QString trustIn(const QString& folder) const
    {
        const auto certificate = CertificateTrust::loadCertificate(authority());
        QProcess p;
        p.start(certutil, {"-L", "-d", "sql:" + folder});
        p.waitForFinished(ovelix::test::kHangLimitMs);
        const auto match = QRegularExpression(QRegularExpression::escape(NssTrustStore::nickname(*certificate)) +
                                              " +(\\S*)")
                               .match(QString::fromUtf8(p.readAllStandardOutput()));
        return match.hasMatch() ? match.captured(1) : QString();
    }
    QString inProfile(const std::string& name) const { return trustIn(at(firefox + "/" + name)); }

    const std::string firefox = ".config/mozilla/firefox";
    TempDir dir;
    QString certutil;
    test::HomeTrust home{QString::fromStdString((dir / "home").string()),
                         QString::fromStdString((dir / "certutil").string())};
};

} // namespace

TEST_F(SystemProxyAdapterTrust, TrustAndRemovalReachTheUsersDatabaseAndEveryProfile)
{
    auto trust = adapter();
    EXPECT_FALSE(trust->isCertificateTrusted(authority()));
    // Answered while the profile runs are still held back.
    EXPECT_EQ(trust->trustCertificate(authority()), std::nullopt);
    EXPECT_TRUE(trust->isCertificateTrusted(authority()));
    letProfileRunsGo();
    trust.reset(); // waits for the profile work it started
    EXPECT_EQ(trustIn(at(".pki/nssdb")), "C,,");
    EXPECT_EQ(inProfile("a1.default-esr"), "C,,");
    EXPECT_EQ(inProfile("b2.listed-only"), "C,,");

    // A profile made later gets it at the next start of protection.
    profile("c3.later");
    writeProfiles({"a1.default-esr", "b2.listed-only", "c3.later"});
    EXPECT_EQ(inProfile("c3.later"), "");
    holdProfileRuns();
    trust = adapter();
    trust->trustCertificateInProfiles(authority());
    letProfileRunsGo();
    trust.reset();
    EXPECT_EQ(inProfile("c3.later"), "C,,");

    // Removing takes it out of every one of them.
    holdProfileRuns();
    trust = adapter();
    EXPECT_EQ(trust->removeCertificateTrust(authority()), std::nullopt);
    EXPECT_FALSE(trust->isCertificateTrusted(authority()));
    letProfileRunsGo();
    trust.reset();
    EXPECT_EQ(trustIn(at(".pki/nssdb")), "");
    for (const char* name : {"a1.default-esr", "b2.listed-only", "c3.later"})
        EXPECT_EQ(inProfile(name), "") << name;
}
