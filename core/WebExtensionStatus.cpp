/*
 * Converts the extension's status to and from a JSON object in which an unknown value is a
 * left-out key, not a null.
 */
#include "core/WebExtensionStatus.h"

namespace ovelix {

std::optional<WebExtensionStatus> WebExtensionStatus::decode(const Json& json)
{
    if (!json.is_object())
        return std::nullopt;
    WebExtensionStatus status;
    JsonRecordReader reader(json);
    reader
        .field("lastSeen", status.lastSeen,
               [](const Json& value, std::optional<TimePoint>& out) {
                   // Parsed into a plain TimePoint first, so a bad date leaves `out` unset and is
                   // reported to the reader.
                   TimePoint time;
                   if (!readIsoDate(value, time))
                       return false;
                   out = time;
                   return true;
               })
        .optionalField("allWebsites", status.allWebsites);
    if (!reader)
        return std::nullopt;
    return status;
}

Json WebExtensionStatus::encode() const
{
    Json json = Json::object();
    if (lastSeen)
        json["lastSeen"] = formatIsoDate(*lastSeen);
    if (allWebsites)
        json["allWebsites"] = *allWebsites;
    return json;
}

} // namespace ovelix
