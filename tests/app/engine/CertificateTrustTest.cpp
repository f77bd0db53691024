/*
 * Tests how certificates are loaded, trusted, evaluated and removed. Most tests script a fake
 * store and compare both the message returned and the calls the store received, which pins the
 * order of the steps. The last two use a real NSS database in a temporary directory, one with the
 * test authority and one with the certificate that a started engine writes. Those two are skipped
 * when their tools are not installed.
 */
#include "app/engine/CertificateTrust.h"

#include "platform/certtrust/fake/FakeCertificateTrustStore.h"
#include "platform/certtrust/linux/NssTrustStore.h"
#include "tests/platform/certtrust/TestAuthority.h"
#include "tests/support/FreePort.h"
#include "tests/support/HangLimit.h"
#include "tests/support/TempDir.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>

#include <gtest/gtest.h>

using ovelix::CertificateTrust;
using ovelix::FakeCertificateTrustStore;
using ovelix::test::TempDir;
namespace TrustStatus = ovelix::TrustStatus;

namespace {

// Made once and shared by the tests, which alter copies of it only.
const std::string authorityPem = ovelix::test::makeAuthorityPem();

// The search resumes after the inserted text. Turning "\n" into "\n\n" would otherwise find its
// own output and never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Drops the lines that start with five dashes, which leaves the bare base64 body with its line
// breaks.
std::string withoutArmour(const std::string& pem)
{
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-----", 0) != 0)
            body += line + "\n";
    return body;
}

// The second body line with one more character at its end.
std::string secondLineEndingWith(const std::string& pem, const std::string& extra)
{
    // The inner find stops at the end of the BEGIN line and the outer one at the end of the line
    // after it. The extra text goes in just before that second line feed.
    const size_t first = pem.find('\n', pem.find('\n') + 1);
    std::string changed = pem;
    changed.insert(first, extra);
    return changed;
}

// The body is then one character short of whole four-letter groups.
std::string lastBodyCharacterDropped(const std::string& pem)
{
    std::string changed = pem;
    // The match starts at the line feed before the END line, so one position earlier is the last
    // character of the body.
    changed.erase(pem.rfind("\n-----END") - 1, 1);
    return changed;
}

// GoogleTest builds a new fixture for each test, so files and recorded calls do not carry over.
// trust refers to store and is therefore declared after it.
class CertificateTrustTest : public ::testing::Test {
protected:
    // Writing the same name again replaces the file. Tests that need a good and a bad file side by
    // side pass a second name.
    QString file(const std::string& contents, const std::string& name = "ca.pem") const
    {
        TempDir::write(dir / name, contents);
        return QString::fromStdString((dir / name).string());
    }

    TempDir dir;
    FakeCertificateTrustStore store;
    CertificateTrust trust{store};
};

} // namespace

TEST_F(CertificateTrustTest, LoadsOnlyAWellFormedPemFile)
{
    const std::string bodyLine = authorityPem.substr(authorityPem.find('\n') + 1, 64);
    struct Case {
        const char* name;
        std::string contents;
        bool loads;
    };
    // The refused cases fail at different depths. Carriage returns, spaces, tabs and misplaced
    // padding break the strict text form, while "not a certificate" has proper armour and base64,
    // so only reading its bytes as a certificate can refuse it.
    const Case cases[] = {
        {"valid", authorityPem, true},
        {"blank lines and no final line feed", "\n" + replaceAll(authorityPem, "\n", "\n\n").substr(0, authorityPem.size() * 2 - 2), true},
        {"no armour", withoutArmour(authorityPem), true},
        {"CRLF line ends", replaceAll(authorityPem, "\n", "\r\n"), false},
        {"trailing space", secondLineEndingWith(authorityPem, " "), false},
        {"tab in a line", secondLineEndingWith(authorityPem, "\t"), false},
        {"bad padding", lastBodyCharacterDropped(authorityPem), false},
        {"padding inside", secondLineEndingWith(authorityPem, "===="), false},
        {"not a certificate", "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n", false},
        {"empty", "", false},
        {"not UTF-8", "\xff\xfe" + authorityPem, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CertificateTrust::loadCertificate(file(c.contents)).has_value(), c.loads);
    }
    EXPECT_FALSE(CertificateTrust::loadCertificate(QString::fromStdString((dir / "missing.pem").string())));
    // The directory itself is passed here: a path that exists but cannot be read as a file.
    EXPECT_FALSE(CertificateTrust::loadCertificate(QString::fromStdString(dir.path().string())));
}

TEST(CertificateTrustBase64, DecodesStrictly)
{
    struct Case {
        QByteArray text;
        std::optional<QByteArray> bytes;
    };
    // Empty text is valid and gives empty bytes, which is not the same as none. "+/+/" covers the
    // last two symbols of the standard alphabet: 62, 63, 62, 63 in six-bit groups make fb ff bf.
    // The refused texts have missing or surplus padding, data after padding, whitespace, or "-"
    // and "_" from the URL alphabet.
    const Case cases[] = {
        {"", QByteArray()},
        {"TWFu", QByteArray("Man")},
        {"TWE=", QByteArray("Ma")},
        {"TQ==", QByteArray("M")},
        {"+/+/", QByteArray("\xfb\xff\xbf")},
        {"TWF", std::nullopt},
        {"TQ=", std::nullopt},
        {"TQ", std::nullopt},
        {"T===", std::nullopt},
        {"TQ==TWFu", std::nullopt},
        {"TW=u", std::nullopt},
        {"TW u", std::nullopt},
        {"TWFu\r", std::nullopt},
        {"TWF-", std::nullopt},
        {"TWF_", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(CertificateTrust::decodeBase64(c.text), c.bytes);
    }
}

TEST_F(CertificateTrustTest, TrustingHandlesEachStatusOfTheStore)
{
    const QString path = file(authorityPem);
    const QString refused = QStringLiteral("The store's own sentence.");
    struct Case {
        const char* name;
        int add;
        int setTrust;
        bool storeHasText;
        std::optional<QString> message;
        QStringList calls;
    };
    // The trust step follows only when the add succeeded or found a duplicate, so a refused add
    // records "add" alone. For a refusal the store's own text wins over the built-in sentence. A
    // cancelled confirmation is the exception: its built-in sentence is expected although the
    // store has text for that status.
    const Case cases[] = {
        {"added and trusted", TrustStatus::success, TrustStatus::success, false, std::nullopt, {"add", "setTrust"}},
        {"already stored", TrustStatus::duplicateItem, TrustStatus::success, false, std::nullopt, {"add", "setTrust"}},
        {"add refused with text", -1, TrustStatus::success, true, refused, {"add"}},
        {"add refused without text", -1, TrustStatus::success, false,
         QStringLiteral("The certificate could not be added to your certificate database."), {"add"}},
        {"confirmation cancelled", TrustStatus::success, TrustStatus::authorizationCanceled, true,
         QStringLiteral("You cancelled the confirmation, so the certificate is not trusted yet."), {"add", "setTrust"}},
        {"trust refused with text", TrustStatus::duplicateItem, -2, true, refused, {"add", "setTrust"}},
        {"trust refused without text", TrustStatus::success, -2, false,
         QStringLiteral("Your certificate database did not accept the trust setting."), {"add", "setTrust"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCertificateTrustStore scripted;
        scripted.addStatus = c.add;
        scripted.setTrustStatus = c.setTrust;
        if (c.storeHasText)
            scripted.messages = {{-1, refused}, {-2, refused}, {TrustStatus::authorizationCanceled, refused}};
        EXPECT_EQ(CertificateTrust(scripted).trustCertificate(path), c.message);
        EXPECT_EQ(scripted.calls, c.calls);
    }
    EXPECT_EQ(trust.trustCertificate(file(replaceAll(authorityPem, "\n", "\r\n"), "crlf.pem")),
              QStringLiteral("The certificate file could not be read."));
    EXPECT_EQ(trust.trustCertificate(QString::fromStdString((dir / "missing.pem").string())),
              QStringLiteral("The certificate file could not be read."));
    // An unreadable file must be refused before the store is asked for anything.
    EXPECT_TRUE(store.calls.isEmpty());
}

TEST_F(CertificateTrustTest, RemovingAlwaysDeletesAndHandlesEachStatus)
{
    const QString path = file(authorityPem);
    const QString sentence = QStringLiteral("The user cancelled the operation.");
    struct Case {
        const char* name;
        int removeTrust;
        bool storeHasText;
        std::optional<QString> message;
    };
    // A missing trust setting counts as removed even when the store has text for that status.
    // Unlike in trusting, a cancelled removal shows the store's text and uses the built-in
    // sentence only when there is none.
    const Case cases[] = {
        {"removed", TrustStatus::success, false, std::nullopt},
        {"no trust setting", TrustStatus::itemNotFound, true, std::nullopt},
        {"cancelled with text", TrustStatus::authorizationCanceled, true, sentence},
        {"cancelled without text", TrustStatus::authorizationCanceled, false,
         QStringLiteral("The trust setting could not be removed.")},
        {"refused without text", -3, false, QStringLiteral("The trust setting could not be removed.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCertificateTrustStore scripted;
        scripted.removeTrustStatus = c.removeTrust;
        // Set to a failure in each case, so the expected messages also show that the result of the
        // delete does not reach the user.
        scripted.deleteStatus = -4; // ignored
        if (c.storeHasText)
            scripted.messages = {{c.removeTrust, sentence}};
        EXPECT_EQ(CertificateTrust(scripted).removeCertificateTrust(path), c.message);
        // The delete is expected even after a cancelled or refused trust removal.
        EXPECT_EQ(scripted.calls, QStringList({"removeTrust", "delete"}));
    }
    // Nothing to remove when the file does not load.
    EXPECT_EQ(trust.removeCertificateTrust(file(replaceAll(authorityPem, "\n", "\r\n"), "crlf.pem")), std::nullopt);
    // Trusting a missing file returns a message, but removing one returns none and leaves the
    // store untouched.
    EXPECT_EQ(trust.removeCertificateTrust(QString::fromStdString((dir / "missing.pem").string())), std::nullopt);
    EXPECT_TRUE(store.calls.isEmpty());
}

TEST_F(CertificateTrustTest, EvaluationNeedsALoadedCertificateAndASoundTrustAnswer)
{
    const QString path = file(authorityPem);
    // The fake's initial evaluation must not count as trust.
    EXPECT_FALSE(trust.isCertificateTrusted(path));
    store.evaluation = ovelix::TrustEvaluation{TrustStatus::success, true};
    EXPECT_TRUE(trust.isCertificateTrusted(path));
    // The trusted flag is still true here, so the failed status alone has to turn the answer to
    // false.
    store.evaluation = ovelix::TrustEvaluation{-5, true};
    EXPECT_FALSE(trust.isCertificateTrusted(path));
    // Back to a trusting answer, so that the two refusals below can come only from the files.
    store.evaluation = ovelix::TrustEvaluation{TrustStatus::success, true};
    EXPECT_FALSE(trust.isCertificateTrusted(file(replaceAll(authorityPem, "\n", "\r\n"), "crlf.pem")));
    EXPECT_FALSE(trust.isCertificateTrusted(QString::fromStdString((dir / "missing.pem").string())));
}

TEST_F(CertificateTrustTest, TrustsAndRemovesInARealNssDatabase)
{
    if (QStandardPaths::findExecutable("certutil").isEmpty())
        GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    // The database lies in the temporary directory, which keeps the user's own certificate
    // database out of the test. The steps depend on their order: trusting and removing are each
    // done twice to show that a repeat is no error.
    ovelix::NssTrustStore nss(QString::fromStdString((dir / "nssdb").string()));
    CertificateTrust real(nss);
    const QString path = file(authorityPem);

    EXPECT_FALSE(real.isCertificateTrusted(path));
    EXPECT_EQ(real.trustCertificate(path), std::nullopt);
    EXPECT_TRUE(real.isCertificateTrusted(path));
    EXPECT_EQ(real.trustCertificate(path), std::nullopt) << "trusting again is no error";
    EXPECT_EQ(real.removeCertificateTrust(path), std::nullopt);
    EXPECT_FALSE(real.isCertificateTrusted(path));
    EXPECT_EQ(real.removeCertificateTrust(path), std::nullopt) << "nothing left to remove";
}

TEST_F(CertificateTrustTest, TrustsTheAuthorityTheEngineMakes)
{
    const QString contents = QStringLiteral(OVELIX_CONTENTS_DIR);
    if (QStandardPaths::findExecutable("certutil").isEmpty() || !QFile::exists(contents + "/Resources/engine.cjs")
        || !QFile::exists(contents + "/Helpers/node"))
        GTEST_SKIP() << "needs certutil and the engine stand-in in the bundle";
    const quint16 port = quint16(ovelix::test::freePort());
    ASSERT_NE(port, 0);

    QProcess engine;
    // Starts out empty instead of copying the test's environment, so the engine sees only the five
    // variables set here. HOME points into the temporary directory to keep the engine away from
    // the real one.
    QProcessEnvironment env;
    env.insert("OVELIX_DATA_DIR", QString::fromStdString((dir / "engine").string()));
    env.insert("OVELIX_TOKEN", QString(72, u'k'));
    env.insert("OVELIX_PROXY_PORT", QString::number(port));
    env.insert("HOME", QString::fromStdString(dir.path().string()));
    env.insert("PATH", qEnvironmentVariable("PATH"));
    engine.setProcessEnvironment(env);
    engine.setStandardErrorFile(QProcess::nullDevice());
    engine.start(contents + "/Helpers/node", {contents + "/Resources/engine.cjs"});
    ASSERT_TRUE(engine.waitForStarted(ovelix::test::kHangLimitMs));
    QByteArray events;
    // Reads until the first event shows up. The wait also returns false when the engine exits or
    // stays silent for the whole limit, so the loop cannot hang on a dead process.
    while (!events.contains("\"event\"") && engine.waitForReadyRead(ovelix::test::kHangLimitMs))
        events += engine.readAllStandardOutput();
    // The engine is stopped before the assertion, so a run that never became ready does not leave
    // it working. Its certificate file is all that is needed from here on.
    engine.terminate();
    engine.waitForFinished(5000);
    ASSERT_TRUE(events.contains("\"ready\"")) << events.toStdString();

    ovelix::NssTrustStore nss(QString::fromStdString((dir / "nssdb").string()));
    CertificateTrust real(nss);
    // The engine was given this "engine" directory as its data directory and writes its authority
    // there.
    const QString authority = QString::fromStdString((dir / "engine" / "ca.pem").string());
    // Fatal, because without a loadable certificate the checks below would fail for a reason that
    // has nothing to do with trust.
    ASSERT_TRUE(CertificateTrust::loadCertificate(authority).has_value());
    EXPECT_FALSE(real.isCertificateTrusted(authority));
    EXPECT_EQ(real.trustCertificate(authority), std::nullopt);
    EXPECT_TRUE(real.isCertificateTrusted(authority));
    EXPECT_EQ(real.removeCertificateTrust(authority), std::nullopt);
    EXPECT_FALSE(real.isCertificateTrusted(authority));
}
