#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ovelix {

// Raw bytes of a flow or of the engine's stream.
using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

inline std::string_view asText(const Bytes& bytes)
{
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace ovelix
