#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovelix {

// An encrypted-DNS service the user can pick.
struct DNSProvider {
    std::string id;
    std::string name;
    std::string summary;
    std::string dohURL;               // https DNS-over-HTTPS endpoint; empty for the custom row
    std::vector<std::string> servers; // plain addresses, IPv4 first, for bootstrapping

    bool operator==(const DNSProvider&) const = default;

    // The seven rows in display order; the last is "custom".
    static const std::vector<DNSProvider>& all();
    // The first row ("adguard").
    static const DNSProvider& defaultProvider();
    // The row with exactly this id, else the default row.
    static const DNSProvider& providerForID(std::string_view id);
};

} // namespace ovelix
