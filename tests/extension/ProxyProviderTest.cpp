#include "tests/extension/ProviderFixture.h"

#include <gmock/gmock.h>

using namespace std::chrono_literals;
using ovelix::fake::CloseEvent;
using State = ovelix::LoopbackConnection::State;

namespace ovelix::test {
namespace {

// ---- start: the engine port and the network settings ----

struct PortCase {
    const char* name;
    std::optional<nlohmann::json> providerConfiguration;
    bool tunnelProvider;
    std::uint16_t expected;
};

class EnginePortTest : public ProviderFixture, public ::testing::WithParamInterface<PortCase> {
};

TEST_P(EnginePortTest, ProbesAndTunnelsUseTheConfiguredPortOrTheDefault)
{
    auto configuration = tunnelConfiguration(GetParam().providerConfiguration);
    configuration.isTunnelProvider = GetParam().tunnelProvider;
    start(configuration);

    EXPECT_EQ(provider->enginePort(), GetParam().expected);
    auto probe = lastConnection();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->host(), "127.0.0.1");
    EXPECT_EQ(probe->port(), GetParam().expected);

    probe->moveTo(State::ready);
    queue().runPending();
    ASSERT_TRUE(source.offer(tcpFlow(Endpoint::name("example.com", 443))));
    EXPECT_EQ(lastConnection()->port(), GetParam().expected);
    EXPECT_TRUE(reports.back().status == TunnelStatus::connected);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, EnginePortTest,
    ::testing::Values(PortCase{"set", nlohmann::json{{"enginePort", 18200}}, true, 18200},
                      PortCase{"zero", nlohmann::json{{"enginePort", 0}}, true, 0},
                      PortCase{"highest", nlohmann::json{{"enginePort", 65535}}, true, 65535},
                      PortCase{"tooHigh", nlohmann::json{{"enginePort", 65536}}, true, 18123},
                      PortCase{"farTooHigh", nlohmann::json{{"enginePort", 70000}}, true, 18123},
                      PortCase{"negative", nlohmann::json{{"enginePort", -1}}, true, 18123},
                      PortCase{"text", nlohmann::json{{"enginePort", "18200"}}, true, 18123},
                      PortCase{"fraction", nlohmann::json{{"enginePort", 18200.5}}, true, 18123},
                      PortCase{"boolean", nlohmann::json{{"enginePort", true}}, true, 18123},
                      PortCase{"missingKey", nlohmann::json{{"other", 18200}}, true, 18123},
                      PortCase{"noProviderConfiguration", std::nullopt, true, 18123},
                      PortCase{"notATunnelProvider", nlohmann::json{{"enginePort", 18200}}, false, 18123}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProviderFixture, StartAppliesTwoOutboundRulesAndProbesAtOnce)
{
    start();

    ASSERT_EQ(source.applied().size(), 1u);
    const TransparentProxyNetworkSettings settings = source.applied().front();
    EXPECT_EQ(settings.tunnelRemoteAddress, "127.0.0.1");
    ASSERT_EQ(settings.includedNetworkRules.size(), 2u);
    EXPECT_EQ(settings.includedNetworkRules[0].protocol, NetworkRule::Protocol::tcp);
    EXPECT_EQ(settings.includedNetworkRules[1].protocol, NetworkRule::Protocol::udp);
    for (const auto& rule : settings.includedNetworkRules) {
        EXPECT_EQ(rule.direction, NetworkRule::Direction::outbound);
        EXPECT_FALSE(rule.remoteEndpoint);
        EXPECT_EQ(rule.remotePrefix, 0);
        EXPECT_FALSE(rule.localEndpoint);
        EXPECT_EQ(rule.localPrefix, 0);
    }
    EXPECT_TRUE(settings.excludedNetworkRules.empty());

    EXPECT_EQ(services.queueLabels(), std::vector<std::string>{"ovelix.proxy.flows"});
    EXPECT_EQ(services.connectionCount(), 1u) << "the first probe goes out right after the settings";
    EXPECT_TRUE(lastConnection()->started());
    EXPECT_FALSE(provider->engineReachable());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, TunnelStatus::connecting);
    EXPECT_EQ(reports[1], (TunnelStatusReport{TunnelStatus::connected, std::nullopt}));
    EXPECT_TRUE(services.log->entries().empty());
}

TEST_F(ProviderFixture, RefusedSettingsLogOnceFailTheStartAndNeverProbe)
{
    const auto refusal = PlatformError::other("ovelix.capture", 1, "Capture is refused");
    source.setApplyError(refusal);
    start();
    queue().advance(20s);

    const std::vector<fake::LogEntry> expected{
        {"com.ovelix.halvon.Proxy", "proxy", "error", "could not apply network settings: Capture is refused"}};
    EXPECT_EQ(services.log->entries(), expected);
    EXPECT_EQ(services.connectionCount(), 0u);
    EXPECT_EQ(queue().activeTimerCount(), 0u);
    EXPECT_FALSE(provider->engineReachable());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (TunnelStatusReport{TunnelStatus::disconnected, "Capture is refused"}));
}

TEST(ProxyProviderLog, SubsystemIsOvelixWithoutABundleIdentifier)
{
    fake::FakeProviderServices services;
    services.bundleIdentifier.reset();
    auto provider = std::make_shared<ProxyProvider>(services);
    fake::FakeFlowSource source;
    source.setApplyError(PlatformError::other("ovelix.capture", 1, "no"));
    ProviderHost host(provider, tunnelConfiguration(std::nullopt), source, nullptr);
    host.start();
    ASSERT_EQ(services.log->entries().size(), 1u);
    EXPECT_EQ(services.log->entries()[0].subsystem, "Ovelix");
    EXPECT_EQ(provider->ownPrefix(), "");
}

// ---- the engine probe ----

TEST_F(ProviderFixture, ProbesEveryFourSecondsWhetherOrNotEarlierProbesEnded)
{
    start();
    EXPECT_EQ(services.connectionCount(), 1u);
    queue().advance(3999ms);
    EXPECT_EQ(services.connectionCount(), 1u);
    queue().advance(1ms);
    EXPECT_EQ(services.connectionCount(), 2u);
    queue().advance(8s);
    EXPECT_EQ(services.connectionCount(), 4u);
    for (const auto& probe : services.connections()) {
        EXPECT_TRUE(probe->started());
        EXPECT_EQ(probe->cancelCount(), 0) << "a probe without a result stays";
        EXPECT_TRUE(probe->sent().empty()) << "a probe sends nothing";
    }
}

TEST_F(ProviderFixture, EachProbeResultSetsReachabilityAndEndsItsConnection)
{
    start();
    auto first = lastConnection();
    first->moveTo(State::preparing);
    queue().runPending();
    EXPECT_FALSE(provider->engineReachable());
    EXPECT_EQ(first->cancelCount(), 0);

    first->moveTo(State::ready);
    queue().runPending();
    EXPECT_TRUE(provider->engineReachable());
    EXPECT_EQ(first->cancelCount(), 1);
    EXPECT_FALSE(first->hasStateHandler()) << "the probe lets its connection go once cancelled";

    struct Outcome {
        State state;
        bool reachable;
    };
    for (const Outcome outcome : {Outcome{State::waiting, false}, Outcome{State::ready, true},
                                  Outcome{State::failed, false}}) {
        queue().advance(4s);
        auto probe = lastConnection();
        probe->moveTo(outcome.state, outcome.reachable ? OptionalError{}
                                                       : PlatformError::posix(PlatformError::kConnectionRefused));
        queue().runPending();
        EXPECT_EQ(provider->engineReachable(), outcome.reachable);
        EXPECT_EQ(probe->cancelCount(), 1);
    }
}

TEST_F(ProviderFixture, WhenProbesOverlapTheLastResultDecides)
{
    start();
    queue().advance(4s);
    auto older = connection(0);
    auto newer = connection(1);
    newer->moveTo(State::ready);
    older->moveTo(State::failed, PlatformError::posix(PlatformError::kConnectionRefused));
    queue().runPending();
    EXPECT_FALSE(provider->engineReachable());
}

TEST_F(ProviderFixture, StopEndsProbingAndForgetsReachability)
{
    startReachable();
    bool stopped = false;
    host->stop([&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(provider->engineReachable());
    const auto before = services.connectionCount();
    queue().advance(20s);
    EXPECT_EQ(services.connectionCount(), before);
    EXPECT_EQ(queue().activeTimerCount(), 0u);
}

TEST_F(ProviderFixture, AProbeThatAnswersAfterStopLeavesTheEngineUnreachable)
{
    start();
    auto probe = lastConnection();
    host->stop(nullptr);
    probe->moveTo(State::ready);
    queue().runPending();
    EXPECT_FALSE(provider->engineReachable());
    EXPECT_EQ(probe->cancelCount(), 1) << "the late probe still ends its connection";
}

// A probe still connecting holds itself until cancelled: a stop, or a
// provider that goes without one, must cancel it, or each leaks a connection.
TEST_F(ProviderFixture, StopAndDestructionCancelProbesThatAreStillConnecting)
{
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "destroyed without a stop");
        provider = std::make_shared<ProxyProvider>(services);
        const std::size_t first = services.connections().size();
        start();
        queue().advance(4s);
        auto ended = connection(first);
        ended->moveTo(State::ready);
        queue().runPending();
        auto connecting = connection(first + 1);
        connecting->moveTo(State::preparing);
        queue().runPending();
        ASSERT_EQ(connecting->cancelCount(), 0);

        if (stopped) {
            host->stop(nullptr);
            EXPECT_FALSE(provider->engineReachable());
        } else {
            host.reset();
            std::weak_ptr<ProxyProvider> gone = provider;
            provider.reset();
            ASSERT_TRUE(gone.expired());
        }
        queue().runPending();
        EXPECT_EQ(connecting->cancelCount(), 1);
        EXPECT_FALSE(connecting->hasStateHandler()) << "the connection is let go";
        EXPECT_EQ(ended->cancelCount(), 1) << "an ended probe is not cancelled twice";
    }
}

TEST_F(ProviderFixture, SettingsThatAnswerAfterStopStartNoProbe)
{
    source.setDeferred(true);
    start();
    host->stop(nullptr);
    source.completeApply();
    queue().advance(10s);
    EXPECT_EQ(services.connectionCount(), 0u);
    EXPECT_EQ(queue().activeTimerCount(), 0u);
    EXPECT_EQ(reports.back().status, TunnelStatus::disconnected);
}

TEST_F(ProviderFixture, StartingAgainAfterStopProbesAgain)
{
    startReachable();
    host->stop(nullptr);
    host->start();
    queue().runPending();
    auto probe = lastConnection();
    probe->moveTo(State::ready);
    queue().runPending();
    EXPECT_TRUE(provider->engineReachable());
}

// ---- TCP triage ----

struct TriageCase {
    const char* name;
    Endpoint remote;
    std::string identifier;
    bool taken;
};

class TcpTriageTest : public ProviderFixture, public ::testing::WithParamInterface<TriageCase> {
};

TEST_P(TcpTriageTest, TakesOnlyOtherProgramsWebTrafficToRemoteHosts)
{
    startReachable();
    auto flow = tcpFlow(GetParam().remote, GetParam().identifier);
    const auto connectionsBefore = services.connectionCount();

    EXPECT_EQ(source.offer(flow), GetParam().taken);
    EXPECT_EQ(flow->openCount(), GetParam().taken ? 1 : 0);
    EXPECT_EQ(services.connectionCount(), connectionsBefore + (GetParam().taken ? 1 : 0));
}

const std::string kOther = "org.example.browser";
INSTANTIATE_TEST_SUITE_P(
    Flows, TcpTriageTest,
    ::testing::Values(TriageCase{"https", Endpoint::name("example.com", 443), kOther, true},
                      TriageCase{"http", Endpoint::name("example.com", 80), kOther, true},
                      TriageCase{"ipv4", Endpoint::ipv4("93.184.216.34", 443), kOther, true},
                      TriageCase{"ipv6", Endpoint::ipv6("2001:db8::1", 443), kOther, true},
                      TriageCase{"port8080", Endpoint::name("example.com", 8080), kOther, false},
                      TriageCase{"port22", Endpoint::name("example.com", 22), kOther, false},
                      TriageCase{"localhost", Endpoint::name("localhost", 443), kOther, false},
                      TriageCase{"localhostCapitals", Endpoint::name("LOCALHOST", 443), kOther, true},
                      TriageCase{"ipv6Loopback", Endpoint::ipv6("::1", 443), kOther, false},
                      TriageCase{"loopback", Endpoint::ipv4("127.0.0.1", 80), kOther, false},
                      TriageCase{"loopbackNet", Endpoint::ipv4("127.8.9.10", 443), kOther, false},
                      TriageCase{"loopbackName", Endpoint::name("127.example", 443), kOther, false},
                      TriageCase{"linkLocal", Endpoint::ipv6("fe80::1%eth0", 443), kOther, false},
                      TriageCase{"dotLocal", Endpoint::name("printer.local", 443), kOther, false},
                      TriageCase{"dotLocalCapitals", Endpoint::name("printer.LOCAL", 443), kOther, true},
                      TriageCase{"ownApp", Endpoint::name("example.com", 443), "com.ovelix.halvon", false},
                      TriageCase{"ownHelper", Endpoint::name("example.com", 443), "com.ovelix.halvon.helper", false},
                      TriageCase{"ownPrefixWithoutDot", Endpoint::name("example.com", 443), "com.ovelix.halvonx",
                                 true},
                      TriageCase{"ownCaseDiffers", Endpoint::name("example.com", 443), "com.Ovelix.halvon", true},
                      TriageCase{"service", Endpoint::other(Endpoint::Kind::service), kOther, false},
                      TriageCase{"url", Endpoint::other(Endpoint::Kind::url), kOther, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProviderFixture, EveryFlowIsDeclinedUntilAProbeFindsTheEngine)
{
    start();
    auto udp = std::make_shared<fake::FakeUDPFlow>(metadataOf(kOther));
    EXPECT_FALSE(source.offer(tcpFlow(Endpoint::name("example.com", 443))));
    EXPECT_FALSE(source.offerUDP(udp, Endpoint::name("example.com", 443))) << "QUIC goes out unfiltered";
    EXPECT_EQ(udp->openCount(), 0);

    lastConnection()->moveTo(State::ready);
    queue().runPending();
    EXPECT_TRUE(source.offer(tcpFlow(Endpoint::name("example.com", 443))));
}

TEST_F(ProviderFixture, ATakenFlowIsAnsweredBeforeAnyEngineConnectionStarts)
{
    startReachable();
    auto flow = tcpFlow(Endpoint::name("example.com", 443));
    flow->setDeferredOpen(true);
    EXPECT_TRUE(source.offer(flow));
    auto tunnelConnection = lastConnection();
    EXPECT_FALSE(tunnelConnection->started());

    flow->completeOpen();
    queue().runPending();
    EXPECT_TRUE(tunnelConnection->started());
}

TEST_F(ProviderFixture, NonTcpFlowsAreDeclinedByTheTcpEntry)
{
    startReachable();
    EXPECT_FALSE(provider->handleNewFlow(std::make_shared<fake::FakeUDPFlow>(metadataOf(kOther))));
}

// ---- UDP triage ----

struct UdpCase {
    const char* name;
    Endpoint remote;
    std::string identifier;
    bool refused;
};

class UdpTriageTest : public ProviderFixture, public ::testing::WithParamInterface<UdpCase> {
};

TEST_P(UdpTriageTest, RefusesOnlyOtherProgramsQuic)
{
    startReachable();
    auto flow = std::make_shared<fake::FakeUDPFlow>(metadataOf(GetParam().identifier));
    EXPECT_EQ(source.offerUDP(flow, GetParam().remote), GetParam().refused);
    if (GetParam().refused) {
        const OptionalError refused = PlatformError::posix(61);
        const std::vector<CloseEvent> expected{{CloseEvent::Side::read, refused}, {CloseEvent::Side::write, refused}};
        EXPECT_EQ(flow->closeEvents(), expected);
    } else {
        EXPECT_EQ(flow->openCount(), 0);
        EXPECT_TRUE(flow->closeEvents().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flows, UdpTriageTest,
    ::testing::Values(UdpCase{"quic", Endpoint::name("example.com", 443), kOther, true},
                      UdpCase{"quicToAddress", Endpoint::ipv4("93.184.216.34", 443), kOther, true},
                      UdpCase{"dns", Endpoint::name("resolver.example", 53), kOther, false},
                      UdpCase{"port80", Endpoint::name("example.com", 80), kOther, false},
                      UdpCase{"ownApp", Endpoint::name("example.com", 443), "com.ovelix.halvon", false},
                      UdpCase{"localhost", Endpoint::name("localhost", 443), kOther, false},
                      UdpCase{"dotLocal", Endpoint::name("nas.local", 443), kOther, false},
                      UdpCase{"notHostPort", Endpoint::other(Endpoint::Kind::opaque), kOther, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProviderFixture, ARefusedUdpFlowIsClosedEvenWhenItsOpenFails)
{
    startReachable();
    auto flow = std::make_shared<fake::FakeUDPFlow>(metadataOf(kOther),
                                                     PlatformError::posix(PlatformError::kConnectionReset));
    EXPECT_TRUE(source.offerUDP(flow, Endpoint::name("example.com", 443)));
    ASSERT_EQ(flow->closeEvents().size(), 2u);
    EXPECT_EQ(flow->closeEvents()[0].error->code, 61);
    EXPECT_EQ(flow->closeEvents()[1].error->code, 61);
}

// ---- what a flow is made of ----

TEST(ProxyProviderEndpoints, HostAndPortComeFromHostPortEndpointsOnly)
{
    using HP = std::pair<std::string, std::uint16_t>;
    EXPECT_EQ(ProxyProvider::endpointHostPort(Endpoint::name("Example.COM.", 443)), HP("Example.COM.", 443));
    EXPECT_EQ(ProxyProvider::endpointHostPort(Endpoint::name("example.com", 80, "eth0")), HP("example.com", 80));
    EXPECT_EQ(ProxyProvider::endpointHostPort(Endpoint::ipv4("10.0.0.1", 443)), HP("10.0.0.1", 443));
    EXPECT_EQ(ProxyProvider::endpointHostPort(Endpoint::ipv6("fe80::1%en0", 443)), HP("fe80::1", 443));
    EXPECT_EQ(ProxyProvider::endpointHostPort(Endpoint::ipv6("2001:db8::5", 80)), HP("2001:db8::5", 80));
    EXPECT_EQ(ProxyProvider::endpointHostPort(Endpoint::other(Endpoint::Kind::unixPath)), std::nullopt);
}

TEST(ProxyProviderOwnPrefix, DropsOneTrailingProxySuffixOnly)
{
    struct Case {
        std::optional<std::string> bundle;
        std::string prefix;
    };
    for (const Case& c : {Case{"com.ovelix.halvon.Proxy", "com.ovelix.halvon"},
                          Case{"com.ovelix.halvon.Proxy.Proxy", "com.ovelix.halvon.Proxy"},
                          Case{"com.ovelix.halvon.proxy", "com.ovelix.halvon.proxy"},
                          Case{"com.ovelix.halvon", "com.ovelix.halvon"}, Case{std::nullopt, ""}}) {
        fake::FakeProviderServices services;
        services.bundleIdentifier = c.bundle;
        ProxyProvider provider(services);
        EXPECT_EQ(provider.ownPrefix(), c.prefix);
    }
}

TEST(ProxyProviderSourceApp, PathOfTheSourceProcessElseTheSigningIdentifier)
{
    fake::FakeProviderServices services;
    services.processPaths[4242] = "/usr/bin/firefox";
    services.processPaths[70000] = "/opt/tool";
    services.processPaths[77] = std::string("/opt/caf\xc3\xa9/b\xff" "in");
    ProxyProvider provider(services);

    auto pathOf = [&](FlowMetadata metadata) {
        return provider.sourceAppPath(fake::FakeTCPFlow(Endpoint::name("example.com", 443), std::move(metadata)));
    };
    EXPECT_EQ(pathOf(metadataOf("org.mozilla.firefox", 4242)), "/usr/bin/firefox");
    EXPECT_EQ(pathOf(metadataOf("org.example.tool", 70000)), "/opt/tool") << "all four bytes of the id count";
    EXPECT_EQ(pathOf(metadataOf("org.example.cafe", 77)), "/opt/caf\xc3\xa9/b\xef\xbf\xbdin");
    EXPECT_EQ(pathOf(metadataOf("org.example.gone", 9999)), "org.example.gone");
    EXPECT_EQ(pathOf(metadataOf("org.example.none")), "org.example.none");

    FlowMetadata shortToken = metadataOf("org.example.short", 4242);
    shortToken.sourceAppAuditToken->resize(23);
    EXPECT_EQ(pathOf(shortToken), "org.example.short");
}

} // namespace
} // namespace ovelix::test
