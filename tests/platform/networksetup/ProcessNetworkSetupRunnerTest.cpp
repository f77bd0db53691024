/*
 * Runs small shell scripts in place of the network setup tool and checks the exit status and the
 * merged output that come back. A status of -1 covers both a tool that cannot start and one
 * stopped at the time limit. The last test starts no process: it feeds routing table text and a
 * terse NetworkManager list to the two parsers.
 */
#include "platform/networksetup/linux/NetworkConnections.h"
#include "platform/networksetup/linux/ProcessNetworkSetupRunner.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace std::chrono_literals;
using ovelix::ProcessNetworkSetupRunner;
using ovelix::test::TempDir;

namespace {

// Writes the script under one fixed name, so a second call with the same directory replaces the
// first script. The directory must outlive the run.
QString tool(const TempDir& dir, const std::string& body)
{
    TempDir::write(dir / "tool", "#!/bin/sh\n" + body + "\n");
    ::chmod((dir / "tool").c_str(), 0755);
    return QString::fromStdString((dir / "tool").string());
}

} // namespace

TEST(ProcessNetworkSetupRunner, PassesArgumentsAsIsAndMergesBothOutputsInOrder)
{
    TempDir dir;
    // The brackets show where each argument begins and ends, so a split at the blank or an
    // expanded $(id) would be visible. The error line is written before "out" and must stay before
    // it in the merged text.
    ProcessNetworkSetupRunner runner(tool(dir, "printf '[%s]' \"$@\"; echo; echo err >&2; echo out; exit 3"));
    const auto run = runner.run({"-getautoproxyurl", "Lab's Wi-Fi", "$(id) \"x\" \\"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.output, QStringLiteral("[-getautoproxyurl][Lab's Wi-Fi][$(id) \"x\" \\]\nerr\nout\n"));
}

TEST(ProcessNetworkSetupRunner, ReadsLargeOutputToTheEndAndReplacesBadUtf8)
{
    TempDir dir;
    // 300000 letters are more than a pipe holds by default on Linux, so the output must be read
    // while the tool runs. Octal 377 is the byte FF, which is never valid UTF-8 and becomes one
    // U+FFFD: 300000 + 1 + the newline = 300002.
    ProcessNetworkSetupRunner runner(tool(dir, "head -c 300000 /dev/zero | tr '\\0' a; printf '\\377\\n'"));
    const auto run = runner.run({});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.output.size(), 300002);
    EXPECT_EQ(run.output.at(300000), QChar(0xFFFD));
}

TEST(ProcessNetworkSetupRunner, AToolThatCannotStartGivesMinusOneAndTheReason)
{
    TempDir dir;
    ProcessNetworkSetupRunner runner(QString::fromStdString((dir / "missing").string()));
    const auto run = runner.run({"-listallnetworkservices"});
    EXPECT_EQ(run.status, -1);
    EXPECT_FALSE(run.output.isEmpty());
}

TEST(ProcessNetworkSetupRunner, AWedgedToolIsStoppedAtTheLimit)
{
    TempDir dir;
    // With exec, sleep takes the place of the shell, so stopping the tool leaves no child behind
    // that holds the output open for 30 seconds.
    ProcessNetworkSetupRunner runner(tool(dir, "echo started; exec sleep 30"), 300ms);
    const auto run = runner.run({});
    EXPECT_EQ(run.status, -1);
    // What the tool wrote before it was stopped is kept.
    EXPECT_TRUE(run.output.startsWith("started\n"));
}

TEST(NetworkConnections, ParsesTheDefaultRouteAndNetworkManagerLists)
{
    using namespace ovelix::NetworkConnections;
    const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // Destination and mask are both zero for a default route. Flags 0003 are the up bit (1) and
    // the gateway bit (2); the tun0 route in the next check has only 0002 and so is down.
    EXPECT_EQ(defaultRouteInterfaceIn(head + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"), "eth0");
    // A route that is down, or not the default, does not count; the lowest metric wins.
    EXPECT_EQ(defaultRouteInterfaceIn(head + "tun0\t00000000\t00000000\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
                                             "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"),
              std::nullopt);
    // Both routes are up and default. Metric 50 beats 600 although it comes second, so the first
    // match must not simply win.
    EXPECT_EQ(defaultRouteInterfaceIn(head + "wlan0\t00000000\t01\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                             "tun0\t00000000\t00\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"),
              "tun0");
    EXPECT_EQ(defaultRouteInterfaceIn(""), std::nullopt);

    // A colon after a backslash belongs to the name: the text Caf\\e\: 5G reads as Caf\e: 5G. The
    // loopback entry and the line without fields are dropped, so two of four remain, and a
    // connection with no device stays in the list as inactive.
    const auto connections = parseTerse("Caf\\\\e\\: 5G:u1:802-11-wireless:wlan0:yes\n"
                                        "lo:u2:loopback:lo:yes\n"
                                        "Office VPN:u3:vpn::no\n"
                                        "broken line\n");
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].name, "Caf\\e: 5G");
    EXPECT_EQ(connections[0].uuid, "u1");
    EXPECT_EQ(connections[0].device, "wlan0");
    EXPECT_TRUE(connections[0].active);
    EXPECT_EQ(connections[1].name, "Office VPN");
    EXPECT_FALSE(connections[1].active);
}
