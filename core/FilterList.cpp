/*
 * Converts a filter list entry to JSON and back. Reading runs each key through one strict record
 * reader that remembers the first failure, so a single check at the end decides between a whole
 * entry and none. The two address keys go through a decoder that tests their form as well as their
 * type.
 */
#include "core/FilterList.h"

#include "core/HostChecks.h"

namespace ovelix {

namespace {

bool readAddress(const Json& value, std::string& out)
{
    std::string text;
    if (!readJson(value, text) || !isAbsoluteAddress(text))
        return false;
    out = std::move(text);
    return true;
}

} // namespace

Json FilterList::toJson() const
{
    Json json = {{"id", id},
                 {"name", name},
                 {"summary", summary},
                 {"category", category},
                 {"url", url},
                 {"enabledByDefault", enabledByDefault},
                 {"blocksNavigation", blocksNavigation}};
    if (homepage)
        json["homepage"] = *homepage;
    return json;
}

std::optional<FilterList> FilterList::fromJson(const Json& json)
{
    FilterList list;
    JsonRecordReader r(json, JsonRecordReader::Mode::Strict);
    r.field("id", list.id)
        .field("name", list.name)
        .field("summary", list.summary)
        .field("category", list.category)
        .field("url", list.url, readAddress)
        .field("enabledByDefault", list.enabledByDefault)
        .field("blocksNavigation", list.blocksNavigation);
    // A null homepage counts as absent here. Calling field on it directly would fail the record,
    // because the reader is strict.
    if (r.has("homepage")) {
        std::string homepage;
        r.field("homepage", homepage, readAddress);
        list.homepage = homepage;
    }
    if (!r.ok())
        return std::nullopt;
    return list;
}

} // namespace ovelix
