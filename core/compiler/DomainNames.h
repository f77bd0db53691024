#pragma once

// International domain names in the ASCII form content blockers require.
// The conversion lower-cases and Punycode-encodes label by label and checks
// nothing else: no normalisation and no IDNA mapping, so that a domain always
// converts the same way whatever the platform's IDNA tables say.

#include <optional>
#include <string>
#include <string_view>

namespace ovelix {

// True when any UTF-8 byte of the text is 0x80 or above.
bool containsNonASCII(std::string_view text);

// The Punycode encoding of one label (without the "xn--" prefix), or none when
// the encoder's arithmetic would overflow.
std::optional<std::string> punycodeEncode(std::string_view label);

// The lower-cased domain with each non-ASCII label written "xn--" + Punycode;
// none when a label cannot be encoded or a non-ASCII label holds more than
// 253 scalar values (longer than any host name, and costly to encode).
std::optional<std::string> toASCIIDomain(std::string_view domain);

} // namespace ovelix
