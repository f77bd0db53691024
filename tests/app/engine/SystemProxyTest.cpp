// SystemProxy against the real network-setup tool from the bundle, each case
// over its own settings file (NetworkManager and GNOME switched off for the
// tool, so the machine's own settings are never touched), with a fake
// administrator prompt and fake user defaults.
#include "app/engine/SystemProxy.h"

#include "platform/adminprompt/ShellLine.h"
#include "platform/adminprompt/fake/FakeAdminPrompt.h"
#include "platform/certtrust/fake/FakeCertificateTrustStore.h"
#include "platform/dynamicstore/fake/FakeDynamicStore.h"
#include "platform/dynamicstore/linux/LinuxDynamicStore.h"
#include "platform/networksetup/linux/ProcessNetworkSetupRunner.h"
#include "platform/userdefaults/fake/FakeUserDefaults.h"
#include "platform/userdefaults/linux/QSettingsUserDefaults.h"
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

using ovelix::SystemProxy;
using ovelix::UserDefaults;
using ovelix::test::TempDir;

namespace {

const QString tool = QStringLiteral(OVELIX_CONTENTS_DIR "/Helpers/networksetup");
const QString pac = QStringLiteral("http://127.0.0.1:8123/proxy.pac");
const QString corporate = QStringLiteral("http://wpad.corp.example/proxy.pac");

// A tool that prints what a test scripts, for the parsing rules.
class ScriptedTool final : public ovelix::NetworkSetupRunner {
public:
    // Notes the call first, then looks the answer up by the arguments joined with single spaces. A
    // command with no entry gets status 0 and empty output, which SystemProxy takes as accepted,
    // so a test scripts just the answers it cares about.
    ovelix::NetworkSetupRun run(const QStringList& arguments) override
    {
        calls << arguments.join(u' ');
        return answers.value(arguments.join(u' '), {0, QString()});
    }
    QString toolPath() const override { return QStringLiteral("/usr/sbin/networksetup"); }

    QMap<QString, ovelix::NetworkSetupRun> answers;
    QStringList calls;
};

// The fakes and the runner are declared before proxy because members are built in declaration
// order and proxy is built from them. Tests change admin and defaults later and expect proxy to
// notice, so they must be the very objects it was given.
class SystemProxyTest : public ::testing::Test {
protected:
    // The settings reach the tool through the environment its process inherits, so they have to be
    // in place before the first run. The members above are already built when this is called; none
    // of them may start the tool from its constructor.
    void SetUp() override
    {
        qputenv("OVELIX_NETWORKSETUP_STATE", QByteArray::fromStdString((dir / "state.json").string()));
        qputenv("OVELIX_NETWORKSETUP_GSETTINGS", "off");
        qputenv("OVELIX_NETWORKSETUP_NMCLI", "off");
        // Nothing creates this file in the plain cases, so the tool finds no routes.
        // SystemProxyOnTheDesktop::routes() writes to this same path when a case needs a default
        // route.
        qputenv("OVELIX_NETWORKSETUP_ROUTES", QByteArray::fromStdString((dir / "no-route-table").string()));
        qunsetenv("PKEXEC_UID");
        // With this set, the fake prompt really runs the line it is given, so escalated commands
        // change state.json and get() can check their effect.
        admin.executeLines = true;
    }

    void writeState(const std::string& json) const { TempDir::write(dir / "state.json", json); }
    std::string state() const { return TempDir::read(dir / "state.json"); }
    // Asks the tool directly instead of going through proxy, so an expectation sees what was
    // really stored and not what SystemProxy believes.
    QString get(const QString& service) { return runner.run({"-getautoproxyurl", service}).output; }
    // Tells two situations apart: nullopt means that no entry is stored, while an empty map means
    // that enable() ran and found nothing to remember.
    std::optional<UserDefaults::StringMap> remembered() const
    {
        return defaults.stringMapValue(SystemProxy::previousAutoProxyKey);
    }

    TempDir dir;
    ovelix::ProcessNetworkSetupRunner runner{tool};
    ovelix::FakeAdminPrompt admin;
    ovelix::FakeUserDefaults defaults;
    ovelix::FakeDynamicStore dynamicStore;
    ovelix::FakeCertificateTrustStore trustStore;
    SystemProxy proxy{{runner, admin, defaults, dynamicStore, trustStore}};
};

QString on(const QString& url) { return "URL: " + url + "\nEnabled: Yes\n"; }
QString off(const QString& url) { return "URL: " + url + "\nEnabled: No\n"; }
const QString never = QStringLiteral("URL: (null)\nEnabled: No\n");

} // namespace

TEST_F(SystemProxyTest, SwitchesEveryEnabledServiceAndRestoresWhatEachHadBefore)
{
    // Four starting points: Wi-Fi without a proxy, Ethernet on someone else's address, a disabled
    // service with an address of its own, and one already on the engine's address. The apostrophe
    // in the last name also tests how names are passed on.
    writeState(R"({
      "services": [{"name": "Wi-Fi"}, {"name": "Ethernet"}, {"name": "Bluetooth PAN", "enabled": false},
                   {"name": "Lab's Wi-Fi"}],
      "autoProxy": {"Ethernet": {"url": "http://wpad.corp.example/proxy.pac", "enabled": true},
                    "Bluetooth PAN": {"url": "http://bt.example/p.pac", "enabled": true},
                    "Lab's Wi-Fi": {"url": "http://127.0.0.1:8123/proxy.pac", "enabled": true}}})");
    EXPECT_EQ(proxy.networkServices(), QStringList({"Wi-Fi", "Ethernet", "Lab's Wi-Fi"}));
    EXPECT_TRUE(proxy.isActive(pac)) << "Lab's Wi-Fi already points at the engine";

    ASSERT_EQ(proxy.enable(pac), std::nullopt);
    // A service without an address is remembered as an empty string. Lab's Wi-Fi has no entry
    // because it was already on the engine's address; remembering that as its previous one would
    // make disable() put the engine back.
    EXPECT_EQ(remembered(), UserDefaults::StringMap({{"Wi-Fi", ""}, {"Ethernet", corporate.toStdString()}}));
    EXPECT_EQ(get("Wi-Fi"), on(pac));
    EXPECT_EQ(get("Ethernet"), on(pac));
    EXPECT_EQ(get("Lab's Wi-Fi"), on(pac));
    EXPECT_EQ(get("Bluetooth PAN"), on("http://bt.example/p.pac")) << "disabled services are never changed";
    EXPECT_TRUE(proxy.isActive(pac));
    EXPECT_TRUE(admin.lines.isEmpty());

    // Switching on again keeps what was there before the first switch and
    // remembers only services not seen yet.
    writeState(std::string(state()).replace(state().find("\"services\": ["), 13,
                                            R"("services": [{"name": "USB LAN", "enabled": true},)"));
    // Set behind proxy's back, so the new service has an address of its own to be remembered by
    // the second enable().
    runner.run({"-setautoproxyurl", "USB LAN", "http://usb.example/p.pac"});
    // Wi-Fi and Ethernet now report the engine's address themselves. Were they read afresh here,
    // that address would replace the empty string and the corporate address, and the originals
    // would be lost.
    ASSERT_EQ(proxy.enable(pac), std::nullopt);
    EXPECT_EQ(remembered(), UserDefaults::StringMap({{"Wi-Fi", ""},
                                                     {"Ethernet", corporate.toStdString()},
                                                     {"USB LAN", "http://usb.example/p.pac"}}));

    // The remembered value decides the outcome: an empty string turns the service off, an address
    // is put back and stays on. Lab's Wi-Fi has no entry, yet it points at the engine, so it is
    // turned off too.
    ASSERT_EQ(proxy.disable(pac), std::nullopt);
    EXPECT_EQ(get("Wi-Fi"), off(pac)) << "off, with the address left as it was";
    EXPECT_EQ(get("Ethernet"), on(corporate)) << "the old address back, still on";
    EXPECT_EQ(get("Lab's Wi-Fi"), off(pac)) << "it was on the engine before, so it is turned off";
    EXPECT_EQ(get("USB LAN"), on("http://usb.example/p.pac"));
    EXPECT_EQ(get("Bluetooth PAN"), on("http://bt.example/p.pac"));
    EXPECT_FALSE(proxy.isActive(pac));
    // The entry has to go once everything is restored, otherwise the next enable() would keep
    // these old values instead of reading the current ones.
    EXPECT_EQ(remembered(), std::nullopt);
}

TEST_F(SystemProxyTest, DisableWithNothingToDoRunsNothingAndForgets)
{
    writeState(R"({"services": [{"name": "Wi-Fi"}, {"name": "Ethernet"}],
                   "autoProxy": {"Ethernet": {"url": "http://wpad.corp.example/proxy.pac", "enabled": true}}})");
    // A leftover entry for a service that does not point at the engine now. Restoring it blindly
    // would give Wi-Fi an address over a setting the user has changed since.
    defaults.setStringMap(SystemProxy::previousAutoProxyKey, {{"Wi-Fi", "http://old/p.pac"}});
    // The whole file is compared as text, so a change to either service would show, not just one
    // to Wi-Fi.
    const std::string before = state();
    ASSERT_EQ(proxy.disable(pac), std::nullopt);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(remembered(), std::nullopt);
    EXPECT_TRUE(admin.lines.isEmpty());
}

TEST_F(SystemProxyTest, AMalformedRememberedEntryCountsAsEmpty)
{
    writeState(R"({"services": [{"name": "Wi-Fi"}]})");
    // A string, a list and a boolean: each is a value the defaults can hold, but none is a string
    // map. All three must be read as if nothing had been remembered.
    const UserDefaults::Value malformed[] = {std::string("Wi-Fi"), UserDefaults::StringList{"Wi-Fi"}, true};
    for (const auto& value : malformed) {
        defaults.setValue(SystemProxy::previousAutoProxyKey, value);
        ASSERT_EQ(proxy.enable(pac), std::nullopt);
        EXPECT_EQ(remembered(), UserDefaults::StringMap({{"Wi-Fi", ""}}));
        // Also resets the round. If Wi-Fi stayed on the engine's address, the next enable() would
        // not remember it and the expected map would be empty.
        ASSERT_EQ(proxy.disable(pac), std::nullopt);
    }
}

TEST_F(SystemProxyTest, ARefusalEvenWithStatusZeroRepeatsEveryCommandInOnePrompt)
{
    // The raw string needs its own delimiter because the service name contains a closing
    // parenthesis followed by a quote, which would end a plain one early. Only the second service
    // asks for an administrator, so Wi-Fi's commands are accepted before the refusal comes.
    writeState(R"json({"services": [{"name": "Wi-Fi"}, {"name": "Lab's \"Wi-Fi\" \\ $(x)", "requireAdmin": true}]})json");
    // The same name after JSON has removed its escapes: plain double quotes and a single
    // backslash.
    const QString lab = QStringLiteral("Lab's \"Wi-Fi\" \\ $(x)");
    ASSERT_EQ(proxy.enable(pac), std::nullopt);

    ASSERT_EQ(admin.lines.size(), 1);
    // Wi-Fi's two commands appear again although they had already succeeded. Repeating them does
    // no harm, since they set the same address and state a second time, and the user sees one
    // prompt for the whole batch.
    EXPECT_EQ(admin.lines[0], ovelix::shellLine({{tool, "-setautoproxyurl", "Wi-Fi", pac},
                                                 {tool, "-setautoproxystate", "Wi-Fi", "on"},
                                                 {tool, "-setautoproxyurl", lab, pac},
                                                 {tool, "-setautoproxystate", lab, "on"}}));
    // A single quote cannot stand inside a single-quoted shell word, so the word is closed, an
    // escaped quote added and the word reopened. The double quotes, the backslash and $(x) need
    // nothing more, because the shell expands nothing between single quotes.
    EXPECT_TRUE(admin.lines[0].contains("'Lab'\\''s \"Wi-Fi\" \\ $(x)'"));
    // The prompt's shell gave the odd name to the tool as one word.
    EXPECT_EQ(get(lab), on(pac));
    EXPECT_EQ(get("Wi-Fi"), on(pac));
}

TEST_F(SystemProxyTest, AFailedPromptIsAFailureAndKeepsWhatWasRemembered)
{
    // Here requireAdmin stands at the top level instead of on one service, so the commands for
    // both services depend on the prompt.
    writeState(R"({"services": [{"name": "Wi-Fi"}, {"name": "Ethernet"}], "requireAdmin": true})");
    admin.answer = ovelix::AdminPromptError{QStringLiteral("The administrator prompt was dismissed.")};
    EXPECT_EQ(proxy.enable(pac), SystemProxy::Failure{"The administrator prompt was dismissed."});
    // What was there before is stored even though the switch failed. A batch may stop halfway, and
    // then this entry is what a later disable() restores from.
    EXPECT_EQ(remembered(), UserDefaults::StringMap({{"Wi-Fi", ""}, {"Ethernet", ""}}));
    EXPECT_FALSE(proxy.isActive(pac));

    // No error means that the prompt succeeds, and with executeLines set its line takes effect.
    admin.answer = std::nullopt;
    ASSERT_EQ(proxy.enable(pac), std::nullopt);
    ASSERT_TRUE(proxy.isActive(pac));

    // An error without a text of its own. The failure is still reported, and description() then
    // falls back to the general sentence expected below.
    admin.answer = ovelix::AdminPromptError{std::nullopt};
    const auto failure = proxy.disable(pac);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->description(), QStringLiteral("The desktop's proxy settings could not be changed."));
    // Forgetting happens after the commands succeed, not before. The services are still on the
    // engine here, so a second disable() must find the old values.
    EXPECT_EQ(remembered(), UserDefaults::StringMap({{"Wi-Fi", ""}, {"Ethernet", ""}}));
    EXPECT_TRUE(proxy.isActive(pac));
}

TEST_F(SystemProxyTest, RemembersAcrossLaunchesInTheSettingsFile)
{
    // The name carries an apostrophe, spaces, an equals sign and brackets, which have a meaning in
    // a settings file. It must come back unchanged as a key, or the lookup in disable() would miss
    // it.
    writeState(R"({"services": [{"name": "Lab's Wi-Fi = [1]"}],
                   "autoProxy": {"Lab's Wi-Fi = [1]": {"url": "http://corp/p.pac", "enabled": true}}})");
    const std::string file = (dir / "config" / "defaults.conf").string();
    {
        // The block destroys the first launch's objects before the second's are built, as between
        // two runs of the app.
        ovelix::QSettingsUserDefaults stored(file);
        SystemProxy first({runner, admin, stored, dynamicStore, trustStore});
        ASSERT_EQ(first.enable(pac), std::nullopt);
    }
    ovelix::QSettingsUserDefaults stored(file);
    SystemProxy later({runner, admin, stored, dynamicStore, trustStore});
    // This object never called enable(), so the corporate address it puts back can only have come
    // from the stored entry.
    ASSERT_EQ(later.disable(pac), std::nullopt);
    EXPECT_EQ(get("Lab's Wi-Fi = [1]"), on("http://corp/p.pac"));
}

TEST_F(SystemProxyTest, AToolThatCannotStart)
{
    ovelix::ProcessNetworkSetupRunner missing(QString::fromStdString((dir / "no-tool").string()));
    SystemProxy broken({missing, admin, defaults, dynamicStore, trustStore});
    // A tool that cannot start is reported as status -1 with a text, not as an exception. The
    // readers below turn that into no services, no address and not active.
    const auto run = broken.runNetworkSetup({"-listallnetworkservices"});
    EXPECT_EQ(run.status, -1);
    EXPECT_FALSE(run.output.isEmpty());
    EXPECT_EQ(broken.networkServices(), QStringList());
    EXPECT_EQ(broken.autoProxyURL("Wi-Fi"), std::nullopt);
    EXPECT_FALSE(broken.isActive(pac));

    // Nothing to switch: the entry is stored and nothing runs.
    ASSERT_EQ(broken.enable(pac), std::nullopt);
    // An empty map and not nullopt: the entry was written, with no service to put in it.
    EXPECT_EQ(remembered(), UserDefaults::StringMap());
    EXPECT_TRUE(admin.lines.isEmpty());

    // A command that cannot start counts as refused and goes to the prompt.
    admin.answer = ovelix::AdminPromptError{std::nullopt};
    EXPECT_TRUE(broken.runPrivileged({{"-setautoproxystate", "Wi-Fi", "off"}}).has_value());
    ASSERT_EQ(admin.lines.size(), 1);
    // runPrivileged() takes the arguments alone; the tool's path is put in front of each command,
    // quoted like any other word.
    EXPECT_TRUE(admin.lines[0].startsWith(ovelix::shellQuote(missing.toolPath()) + " '-setautoproxystate'"));
    // The prompt is still set to fail, so success here shows that an empty list does not depend on
    // it.
    EXPECT_EQ(broken.runPrivileged({}), std::nullopt);
}

TEST(SystemProxyParsing, ReadsTheToolsListingsAndAnswers)
{
    ScriptedTool scripted;
    ovelix::FakeAdminPrompt admin;
    ovelix::FakeUserDefaults defaults;
    ovelix::FakeDynamicStore store;
    ovelix::FakeCertificateTrustStore trust;
    SystemProxy proxy({scripted, admin, defaults, store, trust});

    struct ListCase {
        QString output;
        QStringList services;
    };
    // Empty lines are dropped, the first line left is taken as the header, and names starting with
    // an asterisk are skipped. In the third case that leaves Wi-Fi, " Spaced " and "Thunderbolt
    // Bridge\r": names are not trimmed, because the tool must get them back exactly as it listed
    // them.
    const ListCase lists[] = {
        {"", {}},
        {"An asterisk (*) denotes that a network service is disabled.\n", {}},
        {"\n\nheader\n\nWi-Fi\n*Off\n Spaced \nThunderbolt Bridge\r\n", {"Wi-Fi", " Spaced ", "Thunderbolt Bridge\r"}},
        {"header\nWi-Fi", {"Wi-Fi"}},
    };
    for (const ListCase& c : lists) {
        SCOPED_TRACE(c.output.toStdString());
        // The status is 1 on purpose: the listing is read whatever the status says.
        scripted.answers["-listallnetworkservices"] = {1, c.output};
        EXPECT_EQ(proxy.networkServices(), c.services);
    }

    struct UrlCase {
        QString output;
        std::optional<QString> url;
    };
    // The last line of each kind wins, so "first" gives way to " second " and a later "Enabled:
    // No" beats an earlier Yes. Exactly one space after "URL:" belongs to the label, and the
    // label's case matters. A "(null)" address is passed on as it stands when the service is
    // enabled.
    const UrlCase urls[] = {
        {"URL: http://a/p.pac\nEnabled: Yes\n", QStringLiteral("http://a/p.pac")},
        {"URL: http://a/p.pac\nEnabled: No\n", std::nullopt},
        {"Enabled: Yes\n", std::nullopt},
        {"URL: (null)\nEnabled: Yes\n", QStringLiteral("(null)")},
        {"URL: first\nEnabled: Yes\nURL:  second \n", QStringLiteral(" second ")},
        {"URL: x\nEnabled: Yes\nEnabled: No\n", std::nullopt},
        {"URL: x\nEnabled: No, Yes\n", QStringLiteral("x")},
        {"url: x\nEnabled: Yes\n", std::nullopt},
        {"** Error: not a service\n", std::nullopt},
    };
    for (const UrlCase& c : urls) {
        SCOPED_TRACE(c.output.toStdString());
        scripted.answers["-getautoproxyurl Wi-Fi"] = {4, c.output};
        EXPECT_EQ(proxy.autoProxyURL("Wi-Fi"), c.url);
    }
}

TEST(SystemProxyParsing, EscalatesFromTheFirstCommandAtTheFirstRefusal)
{
    ScriptedTool scripted;
    ovelix::FakeAdminPrompt admin;
    ovelix::FakeUserDefaults defaults;
    ovelix::FakeDynamicStore store;
    ovelix::FakeCertificateTrustStore trust;
    SystemProxy proxy({scripted, admin, defaults, store, trust});
    const QList<SystemProxy::Command> four = {{"a"}, {"b"}, {"c"}, {"d"}};

    // plainRuns lists the commands tried without the prompt, and prompted tells whether the whole
    // batch then went to it.
    struct Case {
        const char* name;
        ovelix::NetworkSetupRun second;
        QStringList plainRuns;
        bool prompted;
    };
    // A refusal is a non-zero status or the phrase "requires admin" in the output, matched with
    // its case. Both refused rows stop at b, so c and d are not tried plainly and run only as part
    // of the prompt's line.
    const Case cases[] = {
        {"all accepted", {0, ""}, {"a", "b", "c", "d"}, false},
        {"non-zero status", {1, ""}, {"a", "b"}, true},
        {"requires admin with status zero", {0, "This operation requires admin privileges."}, {"a", "b"}, true},
        {"not quite the phrase", {0, "Requires Admin"}, {"a", "b", "c", "d"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripted tool and the prompt are shared by all rows, so the calls of the previous
        // row have to be cleared.
        scripted.calls.clear();
        admin.lines.clear();
        scripted.answers["b"] = c.second;
        EXPECT_EQ(proxy.runPrivileged(four), std::nullopt);
        EXPECT_EQ(scripted.calls, c.plainRuns);
        // The line starts again at a, although a was accepted. Joined with &&, a command runs only
        // if the one before it succeeded.
        EXPECT_EQ(admin.lines, c.prompted ? QStringList{"'/usr/sbin/networksetup' 'a' && '/usr/sbin/networksetup' 'b' && "
                                                        "'/usr/sbin/networksetup' 'c' && '/usr/sbin/networksetup' 'd'"}
                                          : QStringList{});
    }
}

// The tool over NetworkManager (a scripted nmcli whose profiles a case
// changes) and GNOME's settings in a key file of the case's own.
class SystemProxyOnTheDesktop : public SystemProxyTest {
protected:
    // The base class switches both desktop tools off, and each is switched on again only when its
    // replacement is ready. A skip on the way therefore leaves them off, and the test body does
    // not run.
    void SetUp() override
    {
        SystemProxyTest::SetUp();
        gsettings = QStandardPaths::findExecutable("gsettings");
        if (gsettings.isEmpty())
            GTEST_SKIP() << "gsettings is not installed";
        // The key file backend keeps its file below XDG_CONFIG_HOME, which the next line moves
        // into the temporary directory. Together they keep the user's real GNOME settings out of
        // reach.
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((dir / "config").string()));
        // No socket exists at this path, so nothing started from here can talk to the session bus
        // of the person running the tests.
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString("unix:path=" + (dir / "no-bus").string()));
        if (!gnome({"list-keys", "org.gnome.system.proxy"}).contains("autoconfig-url"))
            GTEST_SKIP() << "GNOME's proxy schema is not installed";
        qputenv("OVELIX_NETWORKSETUP_GSETTINGS", gsettings.toUtf8());

        TempDir::write(dir / "nmcli", "#!/bin/sh\n"
                                      "[ \"$*\" = '-t -e yes -f NAME,UUID,TYPE,DEVICE,ACTIVE connection show' ] || exit 9\n"
                                      "cat \"$(dirname \"$0\")/profiles\"\n");
        ::chmod((dir / "nmcli").c_str(), 0755);
        // The script answers one exact command line with the profiles file beside it and exits
        // with 9 on any other. The file is read at each call, so profiles() changes the network
        // between two steps of a case.
        qputenv("OVELIX_NETWORKSETUP_NMCLI", QByteArray::fromStdString((dir / "nmcli").string()));
        // The schema's default mode is 'none'. Starting from another value proves that disable()
        // brings back the user's mode and does not merely reset the key.
        gnome({"set", "org.gnome.system.proxy", "mode", "manual"});
    }

    // Returns what gsettings prints, without the line end. Strings come in single quotes, which is
    // why the expected values read "'auto'". A failed call gives empty text, since only standard
    // output is read.
    QString gnome(const QStringList& arguments) const
    {
        QProcess p;
        p.start(gsettings, arguments);
        p.waitForFinished(ovelix::test::kHangLimitMs);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    QString desktopMode() const { return gnome({"get", "org.gnome.system.proxy", "mode"}); }
    // One line per profile, in the order name, UUID, type, device, active. A profile that is down
    // has an empty device and "no".
    void profiles(const std::string& lines) const { TempDir::write(dir / "profiles", lines); }
    // Writes a kernel-style route table with a single row. Destination and mask are both zero,
    // which makes it the default route through the given interface.
    void routes(const std::string& iface) const
    {
        TempDir::write(dir / "no-route-table",
                       "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + iface
                           + "\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
    }

    QString gsettings;
};

// Protection stays in force, and is fully undone, when the machine moves from
// one network to another: a profile that went down is still the user's.
TEST_F(SystemProxyOnTheDesktop, MovingToAnotherNetworkKeepsTheSwitchAndUndoesItWhole)
{
    profiles("Home:1111:802-11-wireless:wlp2s0:yes\nOffice:2222:802-11-wireless::no\nlo:3333:loopback:lo:yes\n");
    // Office is down at this point but is switched as well. That is why it still holds the
    // engine's address when disable() turns it off after the move.
    ASSERT_EQ(proxy.enable(pac), std::nullopt);
    EXPECT_EQ(desktopMode(), "'auto'");
    EXPECT_TRUE(proxy.isActive(pac));

    profiles("Home:1111:802-11-wireless::no\nOffice:2222:802-11-wireless:wlp2s0:yes\nlo:3333:loopback:lo:yes\n");
    EXPECT_TRUE(proxy.isActive(pac)) << "GNOME still sends traffic to the engine";
    ASSERT_EQ(proxy.disable(pac), std::nullopt);
    EXPECT_EQ(get("Home"), off(pac));
    EXPECT_EQ(get("Office"), off(pac));
    EXPECT_FALSE(proxy.isActive(pac));
    EXPECT_EQ(desktopMode(), "'manual'") << "the user's own mode comes back";

    // Offline at launch: every profile down, the switch still takes.
    profiles("Home:1111:802-11-wireless::no\nOffice:2222:802-11-wireless::no\n");
    ASSERT_EQ(proxy.enable(pac), std::nullopt);
    EXPECT_TRUE(proxy.isActive(pac));
    EXPECT_EQ(desktopMode(), "'auto'");
    ASSERT_EQ(proxy.disable(pac), std::nullopt);
    EXPECT_EQ(desktopMode(), "'manual'");
}

// A service that vanished from the listing (a profile deleted while the
// switch was on) cannot hold the desktop at the engine.
TEST_F(SystemProxyOnTheDesktop, TheDesktopFollowsOnlyTheServicesTheToolStillManages)
{
    profiles("Home:1111:802-11-wireless:wlp2s0:yes\nCafe:4444:802-11-wireless::no\n");
    ASSERT_EQ(proxy.enable(pac), std::nullopt);
    profiles("Home:1111:802-11-wireless:wlp2s0:yes\n");
    // disable() works through the current listing, so Cafe keeps its record. The desktop's mode
    // must not depend on that record, or it would stay on 'auto' with no listed service to turn
    // off.
    ASSERT_EQ(proxy.disable(pac), std::nullopt);
    EXPECT_EQ(get("Cafe"), on(pac)) << "no longer listed, so left alone";
    EXPECT_EQ(desktopMode(), "'manual'");
}

// Services with different addresses: the desktop takes the one of the
// connection in use, wherever the listing puts it, and another's when that
// one has none.
TEST_F(SystemProxyOnTheDesktop, TheDesktopTakesTheAddressOfTheConnectionInUseFirst)
{
    const QString schema = "org.gnome.system.proxy";
    // Cafe is listed first but is down, Home second and up. Simply taking the first address in the
    // listing would fail the check made after Home gets its own.
    profiles("Cafe:4444:802-11-wireless::no\nHome:1111:802-11-wireless:wlp2s0:yes\n");
    // Uses the tool directly, because proxy.enable() would give every service the same address.
    ASSERT_EQ(runner.run({"-setautoproxyurl", "Cafe", corporate}).status, 0);
    EXPECT_EQ(gnome({"get", schema, "autoconfig-url"}), "'" + corporate + "'") << "the only address there is";
    ASSERT_EQ(runner.run({"-setautoproxyurl", "Home", pac}).status, 0);
    EXPECT_EQ(gnome({"get", schema, "autoconfig-url"}), "'" + pac + "'") << "Home is up";
    // Home keeps its address but is off, so it no longer counts and the desktop goes back to
    // Cafe's, although Cafe is down.
    ASSERT_EQ(runner.run({"-setautoproxystate", "Home", "off"}).status, 0);
    EXPECT_EQ(gnome({"get", schema, "autoconfig-url"}), "'" + corporate + "'");
    EXPECT_EQ(desktopMode(), "'auto'");
}

// NetworkManager runs but manages only loopback: the network is up through
// another manager, and the default route's interface is the service.
TEST_F(SystemProxyOnTheDesktop, NetworkManagerWithOnlyLoopbackFallsBackToTheDefaultRoute)
{
    profiles("lo:3333:loopback:lo:yes\n");
    routes("enp1s0");
    EXPECT_EQ(proxy.networkServices(), QStringList({"enp1s0"}));
    ASSERT_EQ(proxy.enable(pac), std::nullopt);
    EXPECT_EQ(get("enp1s0"), on(pac));
    EXPECT_TRUE(proxy.isActive(pac));
    EXPECT_EQ(desktopMode(), "'auto'");
    ASSERT_EQ(proxy.disable(pac), std::nullopt);
    EXPECT_EQ(desktopMode(), "'manual'");
}

TEST(SystemProxyBypass, NamesThePrimaryConnectionWhenItDoesNotUseTheSwitch)
{
    const QString ipv4 = QStringLiteral("State:/Network/Global/IPv4");
    const QVariantMap usesPac{{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", pac}};
    struct Case {
        const char* name;
        bool opens;
        // The store's contents by key. The second key of named ends in the PrimaryService value,
        // which is how the connection's readable name is found.
        QMap<QString, QVariantMap> values;
        std::optional<QVariantMap> proxies;
        std::optional<QString> bypass;
    };
    const QVariantMap primary{{"PrimaryService", "uuid-1"}, {"PrimaryInterface", "tun0"}};
    const QMap<QString, QVariantMap> named{{ipv4, primary}, {"Setup:/Network/Service/uuid-1", {{"UserDefinedName", "Office VPN"}}}};
    // Without a readable primary service there is nothing to name, so the answer is nullopt.
    // Otherwise the engine counts as used only if the flag is a number that is on and the address
    // matches; the text "1" does not pass, though QVariant could convert it. The name falls back
    // from UserDefinedName to the interface, then to a general wording.
    const Case cases[] = {
        {"store cannot open", false, named, std::nullopt, std::nullopt},
        {"no primary service", true, {}, std::nullopt, std::nullopt},
        {"primary service not a text", true, {{ipv4, {{"PrimaryService", 7}}}}, std::nullopt, std::nullopt},
        {"uses the engine", true, named, usesPac, std::nullopt},
        {"no proxy settings", true, named, std::nullopt, QStringLiteral("Office VPN")},
        {"automatic proxy off", true, named, QVariantMap{{"ProxyAutoConfigEnable", 0}, {"ProxyAutoConfigURLString", pac}},
         QStringLiteral("Office VPN")},
        {"enable flag not a number", true, named,
         QVariantMap{{"ProxyAutoConfigEnable", "1"}, {"ProxyAutoConfigURLString", pac}}, QStringLiteral("Office VPN")},
        {"another address", true, named,
         QVariantMap{{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", corporate}}, QStringLiteral("Office VPN")},
        {"no name, interface", true, {{ipv4, primary}}, QVariantMap{}, QStringLiteral("tun0")},
        {"neither", true, {{ipv4, {{"PrimaryService", "uuid-1"}}}}, QVariantMap{}, QStringLiteral("another connection")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTool scripted;
        ovelix::FakeAdminPrompt admin;
        ovelix::FakeUserDefaults defaults;
        ovelix::FakeDynamicStore store;
        ovelix::FakeCertificateTrustStore trust;
        store.opens = c.opens;
        store.values = c.values;
        store.proxySettings = c.proxies;
        SystemProxy proxy({scripted, admin, defaults, store, trust});
        EXPECT_EQ(proxy.bypassingService(pac), c.bypass);
        // The store is new for each row, so this also proves that it is opened exactly once per
        // question, even when opening fails.
        EXPECT_EQ(store.openedNames, QStringList{"Ovelix"});
    }
}

// On a KDE session the switch reaches kioslaverc, and the proxy check reads
// the setting there, not what the tool was told: a user who switches KDE's
// proxy off by hand is no longer counted as going through the engine. On a
// desktop without a proxy setting the switch reaches nothing.
TEST_F(SystemProxyTest, TheProxyCheckReadsTheSettingOfTheDesktopTheUserIsIn)
{
    const std::filesystem::path kioslaverc = dir / "config" / "kioslaverc";
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((dir / "config").string()));
    qputenv("OVELIX_NETWORKSETUP_DBUS_SEND", "off");
    qputenv("OVELIX_NETWORKSETUP_ROUTES", QByteArray::fromStdString((dir / "route").string()));
    TempDir::write(dir / "route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                                  "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
    // NoProxyFor stands for a user's own line that the switch must leave alone. The final
    // comparison is against this whole text.
    const std::string before = "[Proxy Settings]\nNoProxyFor=localhost\nProxyType=0\n";
    TempDir::write(kioslaverc, before);
    // The store reads the same route table and kioslaverc that the tool gets through the
    // environment, so both sides look at one desktop. Only the desktop's name differs between the
    // two uses.
    auto desktop = [&](const char* name) {
        return ovelix::LinuxDynamicStore({dir / "route", {}, {}, name, kioslaverc});
    };

    ovelix::LinuxDynamicStore kde = desktop("KDE");
    SystemProxy onKde({runner, admin, defaults, kde, trustStore});
    ASSERT_EQ(onKde.enable(pac), std::nullopt);
    EXPECT_TRUE(onKde.isActive(pac));
    EXPECT_TRUE(onKde.desktopHasSwitchableProxy());
    EXPECT_EQ(onKde.bypassingService(pac), std::nullopt);

    // The address stays in the file while the type goes back to 0, as it was before the switch. An
    // address alone must not count as using the engine.
    TempDir::write(kioslaverc, "[Proxy Settings]\nNoProxyFor=localhost\nProxyType=0\nProxy Config Script=" +
                                   pac.toStdString() + "\n");
    EXPECT_TRUE(onKde.isActive(pac)) << "the tool's own record is unchanged";
    // isActive() goes by the tool's answer and bypassingService() by the store, which is why the
    // two can disagree. The name reported is the interface of the default route.
    EXPECT_EQ(onKde.bypassingService(pac), QStringLiteral("wlp2s0"));
    ASSERT_EQ(onKde.disable(pac), std::nullopt);
    EXPECT_EQ(TempDir::read(kioslaverc), before);

    ovelix::LinuxDynamicStore xfce = desktop("XFCE");
    SystemProxy onXfce({runner, admin, defaults, xfce, trustStore});
    EXPECT_FALSE(onXfce.desktopHasSwitchableProxy());
    // The environment belongs to the whole test process and SetUp does not reset these two, so
    // they would carry over into later cases.
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("OVELIX_NETWORKSETUP_DBUS_SEND");
}
