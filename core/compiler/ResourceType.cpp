/*
 * Converts resource types to and from their raw names through one table, which the lookup and both
 * stream operators reach by way of rawValue.
 */
#include "core/compiler/ResourceType.h"

namespace ovelix {

namespace {

// Indexed by enumerator value, so the order must follow ResourceType: styleSheet is 2 and gives
// "style-sheet". A new enumerator needs its entry at the same position.
constexpr std::array<std::string_view, 11> kRawValues {
    "document", "image", "style-sheet", "script", "font", "media",
    "fetch",    "websocket", "ping",    "other",  "popup",
};

} // namespace

std::string_view rawValue(ResourceType type)
{
    return kRawValues[static_cast<std::size_t>(type)];
}

std::optional<ResourceType> resourceTypeFromRaw(std::string_view raw)
{
    for (const ResourceType type : allResourceTypes) {
        if (rawValue(type) == raw)
            return type;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, ResourceType type)
{
    return out << rawValue(type);
}

// Prints members in allResourceTypes order, whatever the insertion order: script then image gives
// {image,script}, and an empty set gives {}.
std::ostream& operator<<(std::ostream& out, ResourceTypeSet types)
{
    out << '{';
    bool first = true;
    types.forEach([&](ResourceType type) {
        out << (first ? "" : ",") << rawValue(type);
        first = false;
    });
    return out << '}';
}

ResourceTypeSet subresourceTypes()
{
    // A constant: nothing to initialise lazily, and safe on any thread.
    static constexpr ResourceTypeSet kSubresources {
        ResourceType::image, ResourceType::styleSheet, ResourceType::script,
        ResourceType::font,  ResourceType::media,      ResourceType::fetch,
        ResourceType::websocket, ResourceType::ping,   ResourceType::other,
    };
    return kSubresources;
}

} // namespace ovelix
