#pragma once

#include "core/Json.h"

#include <optional>
#include <string>
#include <string_view>

namespace ovelix {

// One installed userscript. The engine downloads the script at `url` and
// reports its status under `id`.
struct UserscriptEntry {
    std::string id;  // "us-" and a lower-case UUID
    std::string url; // the https address as entered, trimmed
    bool enabled = true;

    // A new, enabled entry with a fresh id for an address already checked
    // with isAcceptableAddress.
    static UserscriptEntry make(std::string url);

    // True for an address that parses as a URL with the scheme exactly
    // "https" and a host. Typed addresses (after trimming) and addresses in
    // backups both have to pass it: the engine fetches and runs the script.
    static bool isAcceptableAddress(std::string_view address);

    // All three keys are required; a missing, null or mistyped one fails.
    static std::optional<UserscriptEntry> fromJson(const Json& value);
    OrderedJson toJson() const;

    // Texts compare by their canonical (NFC) forms.
    friend bool operator==(const UserscriptEntry& a, const UserscriptEntry& b);
};

} // namespace ovelix
