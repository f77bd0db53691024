/*
 * Turns the engine's JSON report into an AppsReport and compares two reports field by field.
 * decode() passes readReport to enginejson::decode; readReport then works downwards, through
 * readTotals for the sums and readApp for the applications, which reads their domains with
 * readDomain. The quoted keys are names in the engine's JSON, so renaming a struct member must
 * leave them as they are.
 */
#include "app/engine/AppsReport.h"

#include "app/engine/EngineJson.h"

namespace ovelix {

using enginejson::Reader;
using enginejson::same;

namespace {

AppsReport::Totals readTotals(Reader& r)
{
    AppsReport::Totals t;
    t.requests = r.integer("requests");
    t.blocked = r.integer("blocked");
    t.appsWithBlocks = r.integer("appsWithBlocks");
    t.domainsBlocked = r.integer("domainsBlocked");
    return t;
}

AppsReport::Domain readDomain(Reader& r)
{
    AppsReport::Domain d;
    d.domain = r.string("domain");
    d.blocked = r.integer("blocked");
    d.category = r.string("category");
    return d;
}

AppsReport::App readApp(Reader& r)
{
    AppsReport::App a;
    a.name = r.string("name");
    a.path = r.string("path");
    a.requests = r.integer("requests");
    a.blocked = r.integer("blocked");
    a.domains = r.list("domains", readDomain);
    a.domainCount = r.integer("domainCount");
    return a;
}

AppsReport readReport(Reader& r)
{
    AppsReport report;
    report.days = r.strings("days");
    report.totals = r.record("totals", readTotals);
    report.apps = r.list("apps", readApp);
    return report;
}

} // namespace

std::optional<AppsReport> AppsReport::decode(QByteArrayView json)
{
    return enginejson::decode(json, readReport);
}

// A field added to a struct needs a line in its reader and in its operator==; if it is left out
// here, two values that differ only in that field count as equal.
bool operator==(const AppsReport::Totals& a, const AppsReport::Totals& b)
{
    return a.requests == b.requests && a.blocked == b.blocked && a.appsWithBlocks == b.appsWithBlocks
        && a.domainsBlocked == b.domainsBlocked;
}

bool operator==(const AppsReport::Domain& a, const AppsReport::Domain& b)
{
    return same(a.domain, b.domain) && a.blocked == b.blocked && same(a.category, b.category);
}

// domainCount is compared on its own: with equal domain lists, counts of 12 and 15 still make two
// applications differ.
bool operator==(const AppsReport::App& a, const AppsReport::App& b)
{
    return same(a.name, b.name) && same(a.path, b.path) && a.requests == b.requests && a.blocked == b.blocked
        && same(a.domains, b.domains) && a.domainCount == b.domainCount;
}

bool operator==(const AppsReport& a, const AppsReport& b)
{
    return same(a.days, b.days) && a.totals == b.totals && same(a.apps, b.apps);
}

} // namespace ovelix
