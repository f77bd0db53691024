/*
 * Holds the fixed table of DNS services and looks rows up in it. all() builds the table on its
 * first call and keeps it for the rest of the run, so the references the two lookups return stay
 * valid. Row order counts: defaultProvider() takes the first row, which is also the fallback for
 * unknown ids.
 */
#include "core/DNSProvider.h"

namespace ovelix {

const std::vector<DNSProvider>& DNSProvider::all()
{
    static const std::vector<DNSProvider> rows = {
        {"adguard", "AdGuard DNS", "Blocks ads and trackers.", "https://dns.adguard-dns.com/dns-query",
         {"94.140.14.14", "94.140.15.15", "2a10:50c0::ad1:ff", "2a10:50c0::ad2:ff"}},
        {"adguard-family", "AdGuard DNS Family", "Ads, trackers and adult content; enforces safe search.",
         "https://family.adguard-dns.com/dns-query",
         {"94.140.14.15", "94.140.15.16", "2a10:50c0::bad1:ff", "2a10:50c0::bad2:ff"}},
        {"mullvad-base", "Mullvad DNS (Base)", "Ads, trackers and malware.", "https://base.dns.mullvad.net/dns-query",
         {"194.242.2.4", "2a07:e340::4"}},
        {"cloudflare-security", "Cloudflare for Families (Malware)", "Malware only; no ad blocking.",
         "https://security.cloudflare-dns.com/dns-query",
         {"1.1.1.2", "1.0.0.2", "2606:4700:4700::1112", "2606:4700:4700::1002"}},
        {"cloudflare-family", "Cloudflare for Families (Malware + Adult)", "Malware and adult content.",
         "https://family.cloudflare-dns.com/dns-query",
         {"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}},
        {"quad9", "Quad9", "Malware and phishing; no ad blocking.", "https://dns.quad9.net/dns-query",
         {"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9"}},
        {"custom", "Custom", "Any DNS-over-HTTPS server, for example NextDNS.", "", {}},
    };
    return rows;
}

const DNSProvider& DNSProvider::defaultProvider()
{
    return all().front();
}

const DNSProvider& DNSProvider::providerForID(std::string_view id)
{
    // The match is byte for byte, so "Quad9" misses the row "quad9" and gets the default row. A
    // caller that must tell an unknown id from the default compares the returned id with its own.
    for (const DNSProvider& provider : all())
        if (provider.id == id)
            return provider;
    return defaultProvider();
}

} // namespace ovelix
