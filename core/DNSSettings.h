#pragma once

#include "core/Json.h"

#include <optional>
#include <string>

namespace ovelix {

// A DNS-over-HTTPS choice kept with the shared settings.
struct DNSSettings {
    std::string providerID = "adguard"; // the first row of DNSProvider::all()
    std::string customURL;              // used when providerID is "custom"

    bool operator==(const DNSSettings& other) const; // NFC equality of both texts

    // "providerID" and "customURL", both required.
    Json encode() const;
    static std::optional<DNSSettings> decode(const Json& json);
};

} // namespace ovelix
