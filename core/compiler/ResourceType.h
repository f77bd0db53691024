#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace ovelix {

// The content types of network options and of content-blocker triggers.
// The raw values are the content-blocker format's own type names.
enum class ResourceType : std::uint8_t {
    document,
    image,
    styleSheet,
    script,
    font,
    media,
    fetch,
    websocket,
    ping,
    other,
    popup,
};

inline constexpr std::array<ResourceType, 11> allResourceTypes {
    ResourceType::document, ResourceType::image, ResourceType::styleSheet, ResourceType::script,
    ResourceType::font,     ResourceType::media, ResourceType::fetch,      ResourceType::websocket,
    ResourceType::ping,     ResourceType::other, ResourceType::popup,
};

std::string_view rawValue(ResourceType type);
// Exact, case-sensitive match of a raw value.
std::optional<ResourceType> resourceTypeFromRaw(std::string_view raw);
std::ostream& operator<<(std::ostream& out, ResourceType type);

// A set of resource types, kept as a bit set so that rules stay small and
// set equality is a single comparison.
class ResourceTypeSet {
public:
    constexpr ResourceTypeSet() = default;
    constexpr ResourceTypeSet(std::initializer_list<ResourceType> types)
    {
        for (const ResourceType type : types)
            insert(type);
    }

    constexpr void insert(ResourceType type) { m_bits |= bit(type); }
    constexpr void erase(ResourceType type) { m_bits &= static_cast<std::uint16_t>(~bit(type)); }
    constexpr bool contains(ResourceType type) const { return (m_bits & bit(type)) != 0; }
    constexpr bool empty() const { return m_bits == 0; }
    constexpr std::size_t size() const { return static_cast<std::size_t>(__builtin_popcount(m_bits)); }
    constexpr void clear() { m_bits = 0; }
    constexpr std::uint16_t bits() const { return m_bits; }
    // True when every member of this set is also in `other`.
    constexpr bool isSubsetOf(ResourceTypeSet other) const { return (m_bits & ~other.m_bits) == 0; }

    // Members in the order of `allResourceTypes`.
    template <typename Visit>
    void forEach(Visit&& visit) const
    {
        for (const ResourceType type : allResourceTypes) {
            if (contains(type))
                visit(type);
        }
    }

    friend constexpr bool operator==(ResourceTypeSet, ResourceTypeSet) = default;

private:
    static constexpr std::uint16_t bit(ResourceType type)
    {
        return static_cast<std::uint16_t>(1u << static_cast<unsigned>(type));
    }

    std::uint16_t m_bits = 0;
};

std::ostream& operator<<(std::ostream& out, ResourceTypeSet types);

// Every type but `document` and `popup`: the types a rule that excludes types,
// or an exception rule that names none, applies to.
ResourceTypeSet subresourceTypes();

} // namespace ovelix

template <>
struct std::hash<ovelix::ResourceTypeSet> {
    std::size_t operator()(ovelix::ResourceTypeSet set) const noexcept { return set.bits(); }
};
