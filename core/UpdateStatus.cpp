/*
 * Converts an update result to and from JSON and answers questions about it. Decoding fills a
 * local record through a reader and returns it only if the reader reports no failure, so callers
 * get a whole record or none. Encoding leaves out optional values that are not set. The queries
 * work directly on the maps and change nothing.
 */
#include "core/UpdateStatus.h"

#include "core/Saturating.h"

namespace ovelix {

namespace {

// Lets a date be read into an optional field. `out` is assigned only after the date has parsed, so
// a bad one leaves it untouched.
bool readOptionalIsoDate(const Json& value, std::optional<TimePoint>& out)
{
    TimePoint time;
    if (!readIsoDate(value, time))
        return false;
    out = time;
    return true;
}

} // namespace

std::optional<UpdateStatus::ListStatus> UpdateStatus::ListStatus::decode(const Json& json)
{
    if (!json.is_object())
        return std::nullopt;
    ListStatus status;
    JsonRecordReader reader(json);
    reader.required("rules", status.rules)
        .required("unsupported", status.unsupported)
        .optionalField("version", status.version)
        .field("downloaded", status.downloaded, readOptionalIsoDate)
        .optionalField("error", status.error);
    if (!reader)
        return std::nullopt;
    return status;
}

Json UpdateStatus::ListStatus::encode() const
{
    Json json = Json::object();
    json["rules"] = rules;
    json["unsupported"] = unsupported;
    if (version)
        json["version"] = *version;
    if (downloaded)
        json["downloaded"] = formatIsoDate(*downloaded);
    if (error)
        json["error"] = *error;
    return json;
}

bool readJson(const Json& value, UpdateStatus::ListStatus& out)
{
    auto status = UpdateStatus::ListStatus::decode(value);
    if (!status)
        return false;
    // Reached only when the whole record has decoded; on failure the caller's value stays as it
    // was.
    out = std::move(*status);
    return true;
}

std::int64_t UpdateStatus::totalBlockerRules() const
{
    std::int64_t total = 0;
    for (const auto& [slot, count] : blockerRules)
        total = saturatingAdd(total, count);
    return total;
}

std::vector<UpdateStatus::ListStatus> UpdateStatus::failingLists() const
{
    std::vector<ListStatus> failing;
    for (const auto& [id, status] : lists) {
        // An error alone is not enough: a list with an error and 1200 rules is passed over, one
        // with an error and 0 rules is taken. The copy does not carry the list's id, which exists
        // only as the map key.
        if (status.error && status.rules == 0)
            failing.push_back(status);
    }
    return failing;
}

// Repeats the test of failingLists, so the two must change together: the answer is the error of
// that function's first entry, or none when it returns nothing.
std::optional<std::string> UpdateStatus::firstError() const
{
    for (const auto& [id, status] : lists) {
        if (status.error && status.rules == 0)
            return status.error;
    }
    return std::nullopt;
}

std::optional<UpdateStatus> UpdateStatus::decode(const Json& json)
{
    if (!json.is_object())
        return std::nullopt;
    UpdateStatus status;
    JsonRecordReader reader(json);
    reader.field("lastUpdate", status.lastUpdate, readOptionalIsoDate)
        .required("lists", status.lists)
        .required("blockerRules", status.blockerRules)
        .required("droppedForLimit", status.droppedForLimit);
    if (!reader)
        return std::nullopt;
    return status;
}

Json UpdateStatus::encode() const
{
    Json json = Json::object();
    if (lastUpdate)
        json["lastUpdate"] = formatIsoDate(*lastUpdate);
    Json listsJson = Json::object();
    for (const auto& [id, status] : lists)
        listsJson[id] = status.encode();
    json["lists"] = std::move(listsJson);
    // Creating the object before the loop writes the key even for an empty map; decode requires it
    // to be present.
    json["blockerRules"] = Json::object();
    for (const auto& [slot, count] : blockerRules)
        json["blockerRules"][slot] = count;
    json["droppedForLimit"] = Json::object();
    for (const auto& [slot, count] : droppedForLimit)
        json["droppedForLimit"][slot] = count;
    return json;
}

} // namespace ovelix
