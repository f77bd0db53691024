/*
 * Reads one log row from a Reader and compares rows. decode() runs read() on a document that is a
 * single entry, and the log reply runs the same read() on the elements of its list, so both accept
 * the same fields.
 */
#include "app/engine/LogEntry.h"

#include "app/engine/EngineJson.h"

namespace ovelix {

using enginejson::same;

LogEntry LogEntry::read(enginejson::Reader& r)
{
    // Four keys are required: seq, time, action and url.
    LogEntry e;
    e.seq = r.integer("seq");
    e.time = r.number("time");
    e.action = r.string("action");
    e.method = r.optionalString("method");
    e.url = r.string("url");
    e.host = r.optionalString("host");
    e.type = r.optionalString("type");
    e.source = r.optionalString("source");
    e.rule = r.optionalString("rule");
    e.category = r.optionalString("category");
    e.status = r.optionalInteger("status");
    e.app = r.optionalString("app");
    e.error = r.optionalString("error");
    return e;
}

std::optional<LogEntry> LogEntry::decode(QByteArrayView json)
{
    return enginejson::decode(json, &LogEntry::read);
}

// Compares the whole row, not just seq: two entries with one id() but a different status are
// unequal.
bool operator==(const LogEntry& a, const LogEntry& b)
{
    return a.seq == b.seq && a.time == b.time && same(a.action, b.action) && same(a.method, b.method)
        && same(a.url, b.url) && same(a.host, b.host) && same(a.type, b.type) && same(a.source, b.source)
        && same(a.rule, b.rule) && same(a.category, b.category) && a.status == b.status && same(a.app, b.app) && same(a.error, b.error);
}

} // namespace ovelix
