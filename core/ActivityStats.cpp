/*
 * Converts the counters to and from JSON, with the start date as ISO text; decode fills a local
 * record and returns it only if the input is an object and the reader reports no failure.
 */
#include "core/ActivityStats.h"

namespace ovelix {

std::optional<ActivityStats> ActivityStats::decode(const Json& json)
{
    if (!json.is_object())
        return std::nullopt;
    ActivityStats stats;
    JsonRecordReader reader(json);
    reader.required("videoAdsRemoved", stats.videoAdsRemoved)
        .required("linksCleaned", stats.linksCleaned)
        .required("since", stats.since, readIsoDate);
    if (!reader)
        return std::nullopt;
    return stats;
}

Json ActivityStats::encode() const
{
    Json json = Json::object();
    json["videoAdsRemoved"] = videoAdsRemoved;
    json["linksCleaned"] = linksCleaned;
    json["since"] = formatIsoDate(since);
    return json;
}

} // namespace ovelix
