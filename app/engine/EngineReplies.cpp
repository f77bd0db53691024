/*
 * Decodes two engine replies, each of them one required array under a fixed key; an empty array
 * gives an empty reply, while a missing one gives nullopt.
 */
#include "app/engine/EngineReplies.h"

#include "app/engine/EngineJson.h"

namespace ovelix {

std::optional<LogReply> LogReply::decode(QByteArrayView json)
{
    return enginejson::decode(json, [](enginejson::Reader& r) {
        return LogReply{r.list("entries", &LogEntry::read)};
    });
}

std::optional<PickedRulesReply> PickedRulesReply::decode(QByteArrayView json)
{
    return enginejson::decode(json, [](enginejson::Reader& r) {
        return PickedRulesReply{r.strings("rules")};
    });
}

} // namespace ovelix
