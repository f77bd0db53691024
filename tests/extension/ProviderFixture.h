/*
 * Drives a provider through start, flows and stop with fakes in place of the system, so that a
 * test decides when each thing happens. Setup makes only the provider; start() puts it under a
 * host and drains the manual queue, after which a test moves connections to new states and runs
 * the queue again to let the provider react. The host's status reports gather in one list that
 * tests compare with the expected order.
 */
#pragma once

#include "extension/ProxyProvider.h"
#include "extension/platform/ProviderHost.h"
#include "extension/platform/fake/FakeFlowSource.h"
#include "extension/platform/fake/FakeProviderServices.h"
#include "extension/platform/fake/FakeTCPFlow.h"
#include "extension/platform/fake/FakeUDPFlow.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ovelix::test {

inline constexpr const char* kAppIdentifier = "com.ovelix.halvon";

inline ProtocolConfiguration tunnelConfiguration(std::optional<nlohmann::json> providerConfiguration)
{
    ProtocolConfiguration configuration;
    configuration.isTunnelProvider = true;
    configuration.providerBundleIdentifier = "com.ovelix.halvon.Proxy";
    configuration.serverAddress = "Ovelix";
    configuration.description = "Ovelix";
    configuration.enabled = true;
    configuration.providerConfiguration = std::move(providerConfiguration);
    return configuration;
}

inline FlowMetadata metadataOf(std::string identifier, std::optional<std::uint32_t> pid = std::nullopt)
{
    FlowMetadata metadata;
    metadata.sourceAppSigningIdentifier = std::move(identifier);
    if (pid)
        metadata.sourceAppAuditToken = FlowMetadata::auditTokenForPid(*pid);
    return metadata;
}

// The default identifier differs from kAppIdentifier, so a flow made without one does not carry
// the application's own identifier.
inline std::shared_ptr<fake::FakeTCPFlow> tcpFlow(Endpoint remote, std::string identifier = "org.example.browser")
{
    return std::make_shared<fake::FakeTCPFlow>(std::move(remote), metadataOf(std::move(identifier)));
}

// A provider under a host with a scripted flow source, scripted services and
// a manual queue.
class ProviderFixture : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the host and the provider go before the source
    // and services they were given.
    fake::FakeProviderServices services;
    fake::FakeFlowSource source;
    std::shared_ptr<ProxyProvider> provider;
    std::vector<TunnelStatusReport> reports;
    std::unique_ptr<ProviderHost> host;

    void SetUp() override { provider = std::make_shared<ProxyProvider>(services); }
    void TearDown() override
    {
        // A test that never called start() has no host.
        if (host)
            host->stop(nullptr);
        // As the system ends every connection of a stopped provider: what the
        // connections' callbacks hold (tunnels, flows) is let go.
        for (const auto& connection : services.connections())
            connection->cancel();
        // Runs what the stop and the cancels queued while the host still exists.
        services.queue->runPending();
        host.reset();
    }

    void start(ProtocolConfiguration configuration = tunnelConfiguration(nlohmann::json{{"enginePort", 18123}}))
    {
        host = std::make_unique<ProviderHost>(provider, std::move(configuration), source,
                                              [this](const TunnelStatusReport& report) { reports.push_back(report); });
        host->start();
        services.queue->runPending();
    }

    fake::ManualQueue& queue() { return *services.queue; }

    std::shared_ptr<fake::FakeConnection> connection(std::size_t index)
    {
        auto all = services.connections();
        // An index past the end gives null, which a test can assert on.
        return index < all.size() ? all[index] : nullptr;
    }
    std::shared_ptr<fake::FakeConnection> lastConnection()
    {
        auto all = services.connections();
        return all.empty() ? nullptr : all.back();
    }

    // Started, with the first probe answered by the engine.
    void startReachable()
    {
        start();
        auto probe = lastConnection();
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(probe);
        probe->moveTo(LoopbackConnection::State::ready);
        queue().runPending();
        ASSERT_TRUE(provider->engineReachable());
    }
};

} // namespace ovelix::test
