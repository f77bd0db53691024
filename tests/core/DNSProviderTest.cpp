/*
 * Pins the tables of DNS providers and tracking parameter names, so an entry added, dropped or
 * moved fails here until the expectations change with it. Order matters as much as content: the
 * first provider is also the default, and the last is the custom one, which has no addresses of
 * its own.
 */
#include "core/DNSProvider.h"
#include "core/TrackingParameters.h"

#include <gtest/gtest.h>

#include <set>

using namespace ovelix;

TEST(DNSProvider, Table)
{
    const auto& all = DNSProvider::all();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all.back().id, "custom");
    EXPECT_TRUE(all.back().dohURL.empty());
    EXPECT_TRUE(all.back().servers.empty());
    // Stops before the custom entry: its empty URL would make size() - 10 wrap around and substr
    // throw.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        const auto& p = all[i];
        SCOPED_TRACE(p.id);
        EXPECT_EQ(p.dohURL.rfind("https://", 0), 0u);
        EXPECT_EQ(p.dohURL.substr(p.dohURL.size() - 10), "/dns-query");
        EXPECT_EQ(p.servers.size(), p.id == "mullvad-base" ? 2u : 4u);
        // IPv4 first, then IPv6.
        bool seenV6 = false;
        for (const auto& server : p.servers) {
            const bool v6 = server.find(':') != std::string::npos;
            EXPECT_FALSE(seenV6 && !v6) << server;
            seenV6 = seenV6 || v6;
        }
        EXPECT_TRUE(seenV6);
    }
}

TEST(DNSProvider, ProviderForID)
{
    struct Case {
        const char* id;
        const char* expected;
    } cases[] = {{"quad9", "quad9"}, {"custom", "custom"}, {"Quad9", "adguard"}, {"", "adguard"}, {"system", "adguard"},
                 {"adguard-family", "adguard-family"}};
    // Ids match case-sensitively, so "Quad9" is as unknown as "" and falls back to "adguard".
    for (const auto& c : cases)
        EXPECT_EQ(DNSProvider::providerForID(c.id).id, c.expected) << c.id;
    EXPECT_EQ(DNSProvider::defaultProvider(), DNSProvider::all().front());
}

TEST(TrackingParameters, List)
{
    const auto& all = TrackingParameters::all();
    EXPECT_EQ(all.size(), 62u);
    EXPECT_EQ(all.front(), "utm_source");
    EXPECT_EQ(all.back(), "ml_subscriber_hash");
    // A set drops repeats, so equal sizes prove that no name occurs twice.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
    EXPECT_NE(std::find(all.begin(), all.end(), "hsCtaTracking"), all.end());
}
