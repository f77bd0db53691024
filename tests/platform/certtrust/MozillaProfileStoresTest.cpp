// The profiles of Firefox and Thunderbird in a temporary home, changed with
// the real certutil through a wrapper that records each run.
#include "platform/certtrust/linux/MozillaProfileStores.h"

#include "platform/certtrust/linux/NssTrustStore.h"
#include "tests/platform/certtrust/TestAuthority.h"
#include "tests/support/HangLimit.h"
#include "tests/support/TempDir.h"

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>

using ovelix::Certificate;
using ovelix::MozillaProfileStores;
using ovelix::NssTrustStore;
using ovelix::test::TempDir;
using ovelix::test::certificateOf;

namespace {

class MozillaProfileStoresTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        certutil = QStandardPaths::findExecutable("certutil");
        if (certutil.isEmpty())
            GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
        // Every run is logged, then handed to the real tool.
        TempDir::write(dir / "certutil", "#!/bin/sh\necho \"$*\" >> '" + (dir / "runs").string() + "'\nexec '" +
                                             certutil.toStdString() + "' \"$@\"\n");
        ::chmod((dir / "certutil").c_str(), 0755);
    }

    QString home() const { return QString::fromStdString((dir / "home").string()); }
    QString at(const std::string& relative) const { return QString::fromStdString((dir / relative).string()); }
    MozillaProfileStores stores() const { return MozillaProfileStores(home(), {}, at("certutil")); }
    void profile(const std::string& relative) const { std::filesystem::create_directories(dir / relative); }
    int runs() const
    {
        const std::string log = TempDir::read(dir / "runs");
        return int(std::count(log.begin(), log.end(), '\n'));
    }
    // The trust the profile's database gives the nickname, or "" when absent.
    QString trustIn(const std::string& relative, const QString& nickname) const
    {
        QProcess p;
        p.start(certutil, {"-L", "-d", "sql:" + at(relative)});
        p.waitForFinished(ovelix::test::kHangLimitMs);
        const QString listing = QString::fromUtf8(p.readAllStandardOutput());
        const auto match = QRegularExpression(QRegularExpression::escape(nickname) + " +(\\S*)").match(listing);
        return match.hasMatch() ? match.captured(1) : QString();
    }

    TempDir dir;
    QString certutil;
};

} // namespace

TEST_F(MozillaProfileStoresTest, FindsTheProfilesEachPlaceLists)
{
    const std::string firefox = "home/.config/mozilla/firefox";
    profile(firefox + "/a1.default-esr");
    profile(firefox + "/b2.work");
    profile(firefox + "/c3.notlisted");
    profile("elsewhere/absolute");
    profile("home/.mozilla/firefox/old.default");
    profile("home/.thunderbird/mail.default");
    profile("home/snap/firefox/common/.mozilla/firefox/snap.default");
    profile("home/.var/app/org.mozilla.firefox/.mozilla/firefox/flat.default");
    TempDir::write(dir / firefox / "profiles.ini",
                   "[Profile1]\nName=work\nIsRelative=1\nPath=b2.work\n\n"
                   "[Profile0]\nName=far\nIsRelative=0\nPath=" + (dir / "elsewhere" / "absolute").string() + "\n\n"
                   "[Profile2]\nName=escape\nIsRelative=1\nPath=../../../elsewhere/absolute\n\n"
                   "[Profile3]\nName=gone\nIsRelative=1\nPath=missing.profile\n\n"
                   "[Install4F96D1932A9F858E]\nDefault=a1.default-esr\nLocked=1\n\n"
                   "[General]\nStartWithLastProfile=1\nVersion=2\n");
    TempDir::write(dir / firefox / "installs.ini", "[4F96D1932A9F858E]\nDefault=a1.default-esr\nLocked=1\n");
    TempDir::write(dir / "home/.mozilla/firefox/profiles.ini", "[Profile0]\r\nPath=old.default\r\n");
    TempDir::write(dir / "home/.thunderbird/profiles.ini", "[Profile0]\nIsRelative=1\nPath=mail.default\n");
    TempDir::write(dir / "home/snap/firefox/common/.mozilla/firefox/profiles.ini", "[Profile0]\nPath=snap.default\n");
    TempDir::write(dir / "home/.var/app/org.mozilla.firefox/.mozilla/firefox/profiles.ini",
                   "[Profile0]\nPath=flat.default\n");

    // Listed profiles that exist, each once; an unlisted folder, a missing
    // one and a relative path out of its place are not profiles.
    QStringList found = stores().profileFolders();
    found.sort();
    QStringList expected{at(firefox + "/a1.default-esr"),
                         at(firefox + "/b2.work"),
                         at("elsewhere/absolute"),
                         at("home/.mozilla/firefox/old.default"),
                         at("home/snap/firefox/common/.mozilla/firefox/snap.default"),
                         at("home/.var/app/org.mozilla.firefox/.mozilla/firefox/flat.default"),
                         at("home/.thunderbird/mail.default")};
    expected.sort();
    EXPECT_EQ(found, expected);
    // The configuration folder of the caller's choice replaces ~/.config.
    EXPECT_EQ(MozillaProfileStores(home(), at("xdg"), at("certutil")).profileFolders().size(), 4);
}

TEST_F(MozillaProfileStoresTest, AddsAndRemovesWithOneRunPerProfile)
{
    const std::string firefox = "home/.config/mozilla/firefox";
    profile(firefox + "/a1.default-esr");
    profile("elsewhere/only-in-profiles-ini");
    profile(firefox + "/unlisted");
    TempDir::write(dir / firefox / "profiles.ini",
                   "[Profile0]\nIsRelative=1\nPath=a1.default-esr\n"
                   "[Profile1]\nIsRelative=0\nPath=" + (dir / "elsewhere/only-in-profiles-ini").string() + "\n");
    TempDir::write(dir / firefox / "installs.ini", "[4F96D1932A9F858E]\nDefault=a1.default-esr\n");
    const Certificate authority = certificateOf(ovelix::test::makeAuthorityPem());
    const QString nickname = NssTrustStore::nickname(authority);

    // A profile Firefox never opened gets its database made.
    EXPECT_EQ(stores().addToProfiles(authority), QStringList());
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(trustIn(firefox + "/a1.default-esr", nickname), "C,,");
    EXPECT_EQ(trustIn("elsewhere/only-in-profiles-ini", nickname), "C,,");
    EXPECT_FALSE(std::filesystem::exists(dir / firefox / "unlisted" / "cert9.db"));

    // Again: the same two runs, nothing doubled.
    EXPECT_EQ(stores().addToProfiles(authority), QStringList());
    EXPECT_EQ(runs(), 4);
    EXPECT_EQ(trustIn(firefox + "/a1.default-esr", nickname), "C,,");

    EXPECT_EQ(stores().removeFromProfiles(authority), QStringList());
    EXPECT_EQ(runs(), 6);
    EXPECT_EQ(trustIn(firefox + "/a1.default-esr", nickname), "");
    EXPECT_EQ(trustIn("elsewhere/only-in-profiles-ini", nickname), "");
    // Nothing left to remove is no failure.
    EXPECT_EQ(stores().removeFromProfiles(authority), QStringList());
}
