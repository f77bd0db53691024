#pragma once

#include "core/Json.h"

#include <optional>
#include <string>

namespace ovelix {

// A filter list the user added by address.
struct CustomFilterList {
    std::string id;   // "custom-" + a random lower-case UUID
    std::string name; // display name
    std::string url;  // absolute address of the list text
    bool enabled = true;

    // A new list with a fresh id.
    static CustomFilterList make(std::string name, std::string url, bool enabled);

    // Texts compare by their canonical (NFC) forms, the address byte for byte.
    bool operator==(const CustomFilterList& other) const;

    // "id", "name", "url", "enabled", all required; "url" must be an
    // absolute address.
    Json encode() const;
    static std::optional<CustomFilterList> decode(const Json& json);
};

} // namespace ovelix
