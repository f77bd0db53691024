/*
 * Compares the DNS choice and converts it to and from JSON under two keys that encode() and
 * decode() must share. When a field fails to read, decode() gives none, not a half-filled record.
 */
#include "core/DNSSettings.h"

#include "core/Text.h"

namespace ovelix {

bool DNSSettings::operator==(const DNSSettings& other) const
{
    return text::nfcEquals(providerID, other.providerID) && text::nfcEquals(customURL, other.customURL);
}

Json DNSSettings::encode() const
{
    return Json{{"providerID", providerID}, {"customURL", customURL}};
}

std::optional<DNSSettings> DNSSettings::decode(const Json& json)
{
    DNSSettings dns;
    JsonRecordReader r(json, JsonRecordReader::Mode::Strict);
    r.field("providerID", dns.providerID).field("customURL", dns.customURL);
    if (!r.ok())
        return std::nullopt;
    return dns;
}

} // namespace ovelix
