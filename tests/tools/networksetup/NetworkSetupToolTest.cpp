// Runs the built tool from the bundle as the application does, each case over
// its own settings file, with NetworkManager, the routing table and GNOME's
// settings pointed at test stand-ins so the machine's own are never touched.
#include "tests/support/HangLimit.h"
#include "tests/support/TempDir.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>

// A failure shows the text, not its UTF-16 code units.
static void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

using ovelix::test::TempDir;

namespace {

// Both ways of starting the tool, run() and the asPrompted lambda below, merge stderr into output.
// An expected empty output therefore also says that nothing was written to stderr.
struct Result {
    int status = -1;
    QString output;
};

// GoogleTest builds a new fixture for each test, so the folder and the environment start afresh.
// Within one test each run is a new process, and what one run sets can reach the next only through
// files in that folder.
class NetworkSetupTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert("OVELIX_NETWORKSETUP_STATE", path("state.json"));
        // The cases that need nmcli, gsettings or dbus-send put the path of a script or program in
        // place of "off" before they run the tool.
        env.insert("OVELIX_NETWORKSETUP_NMCLI", "off");
        env.insert("OVELIX_NETWORKSETUP_GSETTINGS", "off");
        env.insert("OVELIX_NETWORKSETUP_ROUTES", path("route"));
        env.insert("HOME", path("home"));
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("OVELIX_NETWORKSETUP_DBUS_SEND", "off");
        // These two come from the session that started the tests and would change the results. The
        // KDE case sets the desktop itself, and the cases about administrator rights set
        // PKEXEC_UID.
        env.remove("XDG_CURRENT_DESKTOP");
        env.remove("PKEXEC_UID");
    }

    QString path(const std::string& name) const { return QString::fromStdString((dir / name).string()); }
    std::string state() const { return TempDir::read(dir / "state.json"); }
    void writeState(const std::string& json) const { TempDir::write(dir / "state.json", json); }

    // Takes env as it stands at the call, so a test changes the tool's surroundings by inserting
    // into env between runs. The wait is checked with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    Result run(const QStringList& arguments) const
    {
        QProcess tool;
        tool.setProcessEnvironment(env);
        tool.setProcessChannelMode(QProcess::MergedChannels);
        // OVELIX_CONTENTS_DIR has to be a string literal from the build, since it is joined to the
        // rest of the path at compile time.
        tool.start(QStringLiteral(OVELIX_CONTENTS_DIR "/Helpers/networksetup"), arguments);
        EXPECT_TRUE(tool.waitForFinished(ovelix::test::kHangLimitMs));
        return {tool.exitCode(), QString::fromUtf8(tool.readAll())};
    }

    // Writes a shell script that stands in for a system program and returns its path, ready to be
    // put into env. The execute bit must be set or the tool could not start it.
    QString script(const std::string& name, const std::string& body) const
    {
        TempDir::write(dir / name, "#!/bin/sh\n" + body + "\n");
        ::chmod((dir / name).c_str(), 0755);
        return path(name);
    }

    TempDir dir;
    QProcessEnvironment env;
};

const QString header = QStringLiteral("An asterisk (*) denotes that a network service is disabled.\n");

} // namespace

TEST_F(NetworkSetupTool, ListsConfiguredServicesMarkingDisabledOnes)
{
    // Entries without "enabled" are expected to count as enabled. The apostrophe in the last name
    // must come through as it is.
    writeState(R"({"services":[{"name":"Wi-Fi"},{"name":"Bluetooth PAN","enabled":false},{"name":"Lab's Wi-Fi"}]})");
    const Result r = run({"-listallnetworkservices"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, header + "Wi-Fi\n*Bluetooth PAN\nLab's Wi-Fi\n");
}

TEST_F(NetworkSetupTool, DiscoversServicesFromNetworkManagerElseTheDefaultRoute)
{
    TempDir::write(dir / "route",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                   "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                   "enp1s0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                   "enp1s0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
    EXPECT_EQ(run({"-listallnetworkservices"}).output, header + "enp1s0\n");

    // With the heading row alone there is no default route, so the list must be empty but still
    // carry its header line.
    TempDir::write(dir / "route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n");
    EXPECT_EQ(run({"-listallnetworkservices"}).output, header);

    // The script exits with 9 unless it gets exactly these arguments, so the test also fixes the
    // command line the tool uses. In nmcli's terse output a colon inside a value is escaped:
    // "Home\: 5 GHz" must be read as "Home: 5 GHz" and not split there. The third profile has an
    // empty DEVICE field because it is not active.
    env.insert("OVELIX_NETWORKSETUP_NMCLI",
               script("nmcli", "[ \"$*\" = '-t -e yes -f NAME,UUID,TYPE,DEVICE,ACTIVE connection show' ] || exit 9\n"
                               "echo 'Home\\: 5 GHz:1111:802-11-wireless:wlp2s0:yes'\n"
                               "echo 'lo:2222:loopback:lo:yes'\n"
                               "echo 'Wired connection 1:3333:802-3-ethernet::no'"));
    // Every profile the user configured is a service, up or not.
    EXPECT_EQ(run({"-listallnetworkservices"}).output, header + "Home: 5 GHz\nWired connection 1\n");

    // NetworkManager that manages only loopback leaves the default route.
    TempDir::write(dir / "route",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                   "enp1s0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
    env.insert("OVELIX_NETWORKSETUP_NMCLI", script("nmcli", "echo 'lo:2222:loopback:lo:yes'"));
    // The loopback profile is dropped, which leaves no service from nmcli, so enp1s0 must come
    // from the route table just written.
    EXPECT_EQ(run({"-listallnetworkservices"}).output, header + "enp1s0\n");
}

TEST_F(NetworkSetupTool, SetsAndReadsTheAutomaticProxyOfAService)
{
    const QString pac = QStringLiteral("http://127.0.0.1:8123/proxy.pac");
    // Reading a service that was never set is not an error: it gives the "(null)" form. No
    // settings file exists yet at this point.
    EXPECT_EQ(run({"-getautoproxyurl", "Lab's Wi-Fi"}).output, QStringLiteral("URL: (null)\nEnabled: No\n"));

    const Result set = run({"-setautoproxyurl", "Lab's Wi-Fi", pac});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.output, QString());
    EXPECT_EQ(run({"-getautoproxyurl", "Lab's Wi-Fi"}).output, "URL: " + pac + "\nEnabled: Yes\n");

    // Switching off must keep the stored URL, because the later "on" passes none and still has to
    // bring the same address back.
    EXPECT_EQ(run({"-setautoproxystate", "Lab's Wi-Fi", "off"}).status, 0);
    EXPECT_EQ(run({"-getautoproxyurl", "Lab's Wi-Fi"}).output, "URL: " + pac + "\nEnabled: No\n");
    EXPECT_EQ(run({"-setautoproxystate", "Lab's Wi-Fi", "on"}).status, 0);
    EXPECT_EQ(run({"-getautoproxyurl", "Lab's Wi-Fi"}).output, "URL: " + pac + "\nEnabled: Yes\n");
    // Other services are untouched.
    EXPECT_EQ(run({"-getautoproxyurl", "Wi-Fi"}).output, QStringLiteral("URL: (null)\nEnabled: No\n"));
}

TEST_F(NetworkSetupTool, RejectsBadRequestsWithoutChangingAnything)
{
    // Starts from a valid setting for Wi-Fi, so a bad request that cleared, switched or replaced
    // it would show in the comparison at the end.
    writeState(R"({"autoProxy":{"Wi-Fi":{"url":"http://a/p.pac","enabled":true}}})");
    const std::string before = state();
    // In order: no command, an unknown command, a missing service, a state other than on or off,
    // an empty service name and a missing URL.
    const QStringList bad[] = {{}, {"-bogus"}, {"-getautoproxyurl"}, {"-setautoproxystate", "Wi-Fi", "maybe"},
                               {"-setautoproxyurl", "", "http://b/"}, {"-setautoproxyurl", "Wi-Fi"}};
    for (const QStringList& arguments : bad) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        EXPECT_NE(run(arguments).status, 0);
    }
    // Compares the raw text once after all the requests, so even a rewrite with the same meaning
    // but other spacing would fail.
    EXPECT_EQ(state(), before);
}

TEST_F(NetworkSetupTool, LockedServicesRequireAdminWithStatusZeroUnlessRunByThePrompt)
{
    writeState(R"({"services":[{"name":"Wi-Fi"},{"name":"Ethernet","requireAdmin":true}]})");
    // The refusal is reported in the output while the status stays 0, so a caller that looks at
    // the status alone would take it for success.
    const Result refused = run({"-setautoproxyurl", "Ethernet", "http://x/p.pac"});
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(refused.output.contains("requires admin"));
    // Reading a locked service needs no administrator, and the answer shows that the refused
    // request stored nothing.
    EXPECT_EQ(run({"-getautoproxyurl", "Ethernet"}).output, QStringLiteral("URL: (null)\nEnabled: No\n"));
    EXPECT_EQ(run({"-setautoproxyurl", "Wi-Fi", "http://x/p.pac"}).output, QString());

    // pkexec sets PKEXEC_UID to the id of the user who asked. Its presence is what makes the same
    // request pass here.
    env.insert("PKEXEC_UID", QString::number(::getuid()));
    EXPECT_EQ(run({"-setautoproxyurl", "Ethernet", "http://x/p.pac"}).output, QString());
    EXPECT_EQ(run({"-getautoproxyurl", "Ethernet"}).output, QStringLiteral("URL: http://x/p.pac\nEnabled: Yes\n"));
}

TEST_F(NetworkSetupTool, KeepsAnUnreadableSettingsFileAndFails)
{
    // The text is not JSON. The tool must stop instead of starting from empty settings, since
    // saving those would destroy what the user has in the file.
    writeState("{not json");
    const Result r = run({"-setautoproxyurl", "Wi-Fi", "http://x/p.pac"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.output.startsWith("** Error:"));
    EXPECT_EQ(state(), "{not json");

    // A settings file that cannot be written is a failure, not a success.
    TempDir::write(dir / "file", "x");
    // The parent of this path is a regular file, so nothing can be created below it. Unlike a
    // read-only folder, this also holds when the tests run as root.
    env.insert("OVELIX_NETWORKSETUP_STATE", path("file") + "/state.json");
    EXPECT_NE(run({"-setautoproxyurl", "Wi-Fi", "http://x/p.pac"}).status, 0);
}

// Through the administrator prompt the tool runs as root for a user, a user
// id made for the test (named in a passwd file of the tool's own mount
// namespace): its state goes into that user's folder with that user's rights,
// and a folder the user linked elsewhere is not followed.
TEST_F(NetworkSetupTool, RunAsRootForAUserItWorksWithTheUsersRightsAndFollowsNoLink)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as the administrator prompt runs it";
    if (QStandardPaths::findExecutable("unshare").isEmpty() || QStandardPaths::findExecutable("mount").isEmpty())
        GTEST_SKIP() << "unshare and mount (util-linux) are needed";
    // Gives an id from 50000 to 59999, so that test processes running side by side seldom share
    // one: process 123456 gets 53456.
    const uid_t user = 50000 + static_cast<uid_t>(::getpid() % 10000);
    const std::filesystem::path home = dir / "home";
    const std::filesystem::path rootOnly = dir / "root-only";
    std::filesystem::create_directories(home / ".local");
    std::filesystem::create_directories(rootOnly);
    // The test user has to pass through this folder to reach its home inside it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The folders were made by root, so they are handed to the test user one by one. root-only is
    // left out on purpose and stays root's.
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    ASSERT_EQ(::chown((home / ".local").c_str(), user, user), 0);
    TempDir::write(dir / "passwd", "root:x:0:0:root:/root:/bin/sh\novx:x:" + std::to_string(user) + ":"
                                        + std::to_string(user) + "::" + home.string() + ":/bin/sh\n");
    // Without this override the tool has to work out the settings path itself, which is what this
    // case checks.
    env.remove("OVELIX_NETWORKSETUP_STATE");
    env.insert("PKEXEC_UID", QString::number(user));
    auto asPrompted = [&](const QStringList& arguments) {
        QProcess tool;
        tool.setProcessEnvironment(env);
        tool.setProcessChannelMode(QProcess::MergedChannels);
        // The shell gets the passwd file as $0 and the tool with its arguments as "$@". The bind
        // mount is seen only inside the new mount namespace, so the machine's /etc/passwd stays as
        // it is. If the mount fails, the tool is not started; otherwise exec makes the exit status
        // the tool's own.
        tool.start("unshare", QStringList{"--mount", "/bin/sh", "-c",
                                          "mount --bind \"$0\" /etc/passwd && exec \"$@\"", path("passwd"),
                                          QStringLiteral(OVELIX_CONTENTS_DIR "/Helpers/networksetup")}
                                  + arguments);
        EXPECT_TRUE(tool.waitForFinished(ovelix::test::kHangLimitMs));
        return Result{tool.exitCode(), QString::fromUtf8(tool.readAll())};
    };

    // ~/.local/state linked to a folder of root's: nothing is made there.
    std::filesystem::create_directory_symlink(rootOnly, home / ".local" / "state");
    // lchown changes the owner of the link itself. chown would follow it and give root-only to the
    // user, which would defeat the check.
    ASSERT_EQ(::lchown((home / ".local" / "state").c_str(), user, user), 0);
    const Result linked = asPrompted({"-setautoproxyurl", "Wi-Fi", "http://x/p.pac"});
    EXPECT_NE(linked.status, 0) << linked.output.toStdString();
    EXPECT_TRUE(std::filesystem::is_empty(rootOnly)) << "a folder was made through the link";

    // Without the link the state is the user's own, closed to others.
    std::filesystem::remove(home / ".local" / "state");
    const Result set = asPrompted({"-setautoproxyurl", "Wi-Fi", "http://x/p.pac"});
    EXPECT_EQ(set.status, 0) << set.output.toStdString();
    const std::filesystem::path folder = home / ".local" / "state" / "ovelix-halvon";
    // Checks the whole chain the tool had to make, from the state folder down to the file. lstat
    // does not follow links, so a link in place of one of them would be judged by its own owner
    // and mode. The mask 077 picks out the rights of group and others.
    for (const auto& made : {home / ".local" / "state", folder, folder / "networksetup.json"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_uid, user) << made;
        EXPECT_EQ(info.st_mode & 077, 0u) << made;
    }
    EXPECT_EQ(asPrompted({"-getautoproxyurl", "Wi-Fi"}).output, QStringLiteral("URL: http://x/p.pac\nEnabled: Yes\n"));

    // The state file itself a link, a FIFO: refused, and never waited on.
    std::filesystem::remove(folder / "networksetup.json");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A tool
    // that waited would run into the hang limit in asPrompted.
    ASSERT_EQ(::mkfifo((folder / "networksetup.json").c_str(), 0600), 0);
    EXPECT_NE(asPrompted({"-getautoproxyurl", "Wi-Fi"}).status, 0);
    std::filesystem::remove(folder / "networksetup.json");
    // /dev/zero has no end, so reading through this link until end of file would not finish.
    std::filesystem::create_symlink("/dev/zero", folder / "networksetup.json");
    EXPECT_NE(asPrompted({"-getautoproxyurl", "Wi-Fi"}).status, 0);
}

TEST_F(NetworkSetupTool, AppliesTheAutomaticProxyToGnomeAndRestoresTheEarlierMode)
{
    const QString gsettings = QStandardPaths::findExecutable("gsettings");
    if (gsettings.isEmpty())
        GTEST_SKIP() << "gsettings is not installed";
    // GNOME's settings of this case live in a key file in the test folder; the
    // session bus is pointed nowhere so the real desktop cannot be reached.
    env.insert("GSETTINGS_BACKEND", "keyfile");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path("no-bus"));
    // Runs gsettings with the same env as the tool, so both see the same key file. Only stdout is
    // returned, which keeps warnings out of the compared values, and the closing newline is
    // trimmed.
    auto gnome = [&](const QStringList& arguments) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(gsettings, arguments);
        p.waitForFinished(ovelix::test::kHangLimitMs);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    // If the schema is missing, gsettings reports that on stderr and the returned text is empty,
    // so the case is skipped.
    if (!gnome({"list-keys", "org.gnome.system.proxy"}).contains("autoconfig-url"))
        GTEST_SKIP() << "GNOME's proxy schema is not installed";
    env.insert("OVELIX_NETWORKSETUP_GSETTINGS", gsettings);
    // Starts from a mode that differs from both 'auto' and the schema's usual 'none', so a real
    // restore can be told from a reset to the default.
    gnome({"set", "org.gnome.system.proxy", "mode", "manual"});

    writeState(R"({"services":[{"name":"Wi-Fi"},{"name":"Ethernet"}]})");
    const QString pac = QStringLiteral("http://127.0.0.1:8123/proxy.pac");
    run({"-setautoproxyurl", "Wi-Fi", pac});
    // GNOME is already in 'auto' when the second service is set. The tool must still remember
    // 'manual' as the earlier mode; the last switch-off below would otherwise give back 'auto'.
    run({"-setautoproxyurl", "Ethernet", pac});
    // gsettings prints strings in GVariant text form, hence the single quotes inside the expected
    // value.
    EXPECT_EQ(gnome({"get", "org.gnome.system.proxy", "mode"}), "'auto'");
    EXPECT_EQ(gnome({"get", "org.gnome.system.proxy", "autoconfig-url"}), "'" + pac + "'");

    run({"-setautoproxystate", "Wi-Fi", "off"});
    EXPECT_EQ(gnome({"get", "org.gnome.system.proxy", "mode"}), "'auto'") << "Ethernet still points at the engine";
    run({"-setautoproxystate", "Ethernet", "off"});
    EXPECT_EQ(gnome({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
    // Shows that the values above really went through the key file in this test's XDG_CONFIG_HOME.
    EXPECT_TRUE(std::filesystem::exists(dir / "config" / "glib-2.0" / "settings" / "keyfile"));

    // When the settings file cannot be saved, the desktop is left alone.
    TempDir::write(dir / "file", "x");
    env.insert("OVELIX_NETWORKSETUP_STATE", path("file") + "/state.json");
    EXPECT_NE(run({"-setautoproxyurl", "Wi-Fi", pac}).status, 0);
    EXPECT_EQ(gnome({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
}

// KDE's kioslaverc follows the switch like GNOME's settings: the two proxy
// lines change, every other byte stays, KDE's programs are told to read it
// again, and switching off gives back the file exactly as it was (or no
// file, where the tool made it for a KDE session).
TEST_F(NetworkSetupTool, AppliesTheAutomaticProxyToKdeAndRestoresTheFileByteForByte)
{
    const QString pac = QStringLiteral("http://127.0.0.1:8123/proxy.pac");
    const std::string signal = "--session --type=signal /KIO/Scheduler "
                               "org.kde.KIO.Scheduler.reparseSlaveConfiguration string:\n";
    // Appends the arguments of each call as one line, so the signals file shows both what was sent
    // and how many times.
    env.insert("OVELIX_NETWORKSETUP_DBUS_SEND", script("dbus-send", "echo \"$*\" >> '" + (dir / "signals").string() + "'"));
    struct Case {
        const char* name;
        std::optional<std::string> before; // none: no kioslaverc
        const char* desktop;
        std::optional<std::string> switched; // none: no kioslaverc
    };
    // The blank after "/tmp/x" is deliberate: it would be lost if the tool parsed the file and
    // wrote it out again.
    const std::string others = "[$Version]\nupdate_info=kioslave.upd:kde4.2\n\n[Cache]\nCacheDir=/tmp/x \n";
    // In the first case both proxy lines are replaced where they stand, "ProxyType = 0" becoming
    // "ProxyType=2", while the blank after port 3128 stays. Without a proxy group one is added at
    // the end after an empty line, even under GNOME, because the file exists. A missing file is
    // made for KDE and not for XFCE.
    const Case cases[] = {
        {"the user's own proxy group", "[$Version]\nupdate_info=kioslave.upd:kde4.2\n\n[Proxy Settings]\n"
                                       "NoProxyFor=localhost,127.0.0.1\nProxy Config Script=http://wpad.corp.example/p.pac\n"
                                       "ProxyType = 0\nhttpProxy=http://proxy.corp:3128 \n\n[Cache]\nCacheDir=x\n",
         "", "[$Version]\nupdate_info=kioslave.upd:kde4.2\n\n[Proxy Settings]\n"
             "NoProxyFor=localhost,127.0.0.1\nProxy Config Script=" + pac.toStdString() + "\n"
             "ProxyType=2\nhttpProxy=http://proxy.corp:3128 \n\n[Cache]\nCacheDir=x\n"},
        {"other groups only", others + "[Other]\nKey=1\n", "GNOME",
         others + "[Other]\nKey=1\n\n[Proxy Settings]\nProxyType=2\nProxy Config Script=" + pac.toStdString() + "\n"},
        {"an empty group", "[Proxy Settings]\n", "",
         "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + pac.toStdString() + "\n"},
        {"no file in a KDE session", std::nullopt, "KDE",
         "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + pac.toStdString() + "\n"},
        {"no file elsewhere", std::nullopt, "XFCE", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture folder, so the files of the case before are cleared first.
        // Removing a file that is not there is no error.
        std::filesystem::remove(dir / "config" / "kioslaverc");
        std::filesystem::remove(dir / "signals");
        std::filesystem::remove(dir / "state.json");
        if (c.before)
            TempDir::write(dir / "config" / "kioslaverc", *c.before);
        // The user's mode is kept; a file the tool makes is the user's alone.
        const auto modeBefore = c.before ? std::filesystem::status(dir / "config" / "kioslaverc").permissions()
                                         : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
        env.insert("XDG_CURRENT_DESKTOP", c.desktop);
        writeState(R"({"services":[{"name":"Wi-Fi"},{"name":"Ethernet"}]})");

        EXPECT_EQ(run({"-setautoproxyurl", "Wi-Fi", pac}).status, 0);
        // The second service points at the same address, so kioslaverc is already right. The
        // single signal expected below shows that the tool neither announces nor changes it again.
        EXPECT_EQ(run({"-setautoproxyurl", "Ethernet", pac}).status, 0);
        const bool exists = std::filesystem::exists(dir / "config" / "kioslaverc");
        // Stops the test here on a mismatch, since the checks below read the file and would only
        // add misleading failures.
        ASSERT_EQ(exists, c.switched.has_value());
        if (c.switched) {
            EXPECT_EQ(TempDir::read(dir / "config" / "kioslaverc"), *c.switched);
            EXPECT_EQ(TempDir::read(dir / "signals"), signal) << "told once, when the file changed";
            EXPECT_EQ(std::filesystem::status(dir / "config" / "kioslaverc").permissions(), modeBefore);
        }

        run({"-setautoproxystate", "Wi-Fi", "off"});
        if (c.switched)
            EXPECT_EQ(TempDir::read(dir / "config" / "kioslaverc"), *c.switched) << "Ethernet still points at the engine";
        // With the last service off, the file must return to its earlier bytes, "ProxyType = 0"
        // with its spaces included.
        run({"-setautoproxystate", "Ethernet", "off"});
        if (c.before)
            EXPECT_EQ(TempDir::read(dir / "config" / "kioslaverc"), *c.before);
        else
            EXPECT_FALSE(std::filesystem::exists(dir / "config" / "kioslaverc"));
        // One signal for the switch to the automatic proxy and one for the restore. Turning Wi-Fi
        // off in between changed nothing in the file and so must add none.
        if (c.switched)
            EXPECT_EQ(TempDir::read(dir / "signals"), signal + signal);
    }
}
