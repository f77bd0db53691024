/*
 * Makes, compares and converts to and from JSON the filter lists a user adds. encode() and
 * decode() must keep to the same four keys. The address is checked in decode() by way of
 * readAddress(), while make() stores the one it is given unchecked.
 */
#include "core/CustomFilterList.h"

#include "core/HostChecks.h"
#include "core/Text.h"

#include <cstdio>
#include <random>

namespace ovelix {

namespace {

std::string randomUuid()
{
    // One engine per thread, seeded on the thread's first call, so no lock is needed.
    static thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    unsigned char bytes[16];
    // Each 64-bit draw fills eight bytes, lowest first: i = 0 gives bytes 0 to 7, i = 8 the rest.
    for (int i = 0; i < 16; i += 8) {
        const auto word = engine();
        for (int j = 0; j < 8; ++j)
            bytes[i + j] = static_cast<unsigned char>(word >> (j * 8));
    }
    // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    // 32 hex digits, four hyphens and the closing null.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

bool readAddress(const Json& value, std::string& out)
{
    // Read into a local first, so that out keeps its value on failure.
    std::string text;
    if (!readJson(value, text) || !isAbsoluteAddress(text))
        return false;
    out = std::move(text);
    return true;
}

} // namespace

CustomFilterList CustomFilterList::make(std::string name, std::string url, bool enabled)
{
    return CustomFilterList{"custom-" + randomUuid(), std::move(name), std::move(url), enabled};
}

bool CustomFilterList::operator==(const CustomFilterList& other) const
{
    return text::nfcEquals(id, other.id) && text::nfcEquals(name, other.name) && url == other.url
        && enabled == other.enabled;
}

Json CustomFilterList::encode() const
{
    return Json{{"id", id}, {"name", name}, {"url", url}, {"enabled", enabled}};
}

std::optional<CustomFilterList> CustomFilterList::decode(const Json& json)
{
    CustomFilterList list;
    JsonRecordReader r(json, JsonRecordReader::Mode::Strict);
    r.field("id", list.id).field("name", list.name).field("url", list.url, readAddress).field("enabled", list.enabled);
    if (!r.ok())
        return std::nullopt;
    return list;
}

} // namespace ovelix
