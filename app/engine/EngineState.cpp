/*
 * Builds an EngineState from JSON and compares two of them. decode() hands readState to
 * enginejson::decode, and readState passes the smaller readers to record, list and map, which run
 * them on nested Readers. A failure inside one of them marks the outer Reader failed too, so the
 * half-filled state is dropped and the caller gets nullopt. Each struct has a reader and an
 * operator== here that name its fields one by one, so a new field has to be added to both.
 */
#include "app/engine/EngineState.h"

#include "app/engine/EngineJson.h"

namespace ovelix {

using enginejson::Reader;
using enginejson::same;

namespace {

EngineState::Authority readAuthority(Reader& r)
{
    EngineState::Authority a;
    a.path = r.string("path");
    a.fingerprint = r.string("fingerprint");
    a.commonName = r.string("commonName");
    return a;
}

// The two texts may be absent, but the rule count may not: one list without it fails the whole
// state.
EngineState::ListState readListState(Reader& r)
{
    EngineState::ListState l;
    l.rules = r.integer("rules");
    l.error = r.optionalString("error");
    l.downloaded = r.optionalString("downloaded");
    return l;
}

EngineState::Filters readFilters(Reader& r)
{
    EngineState::Filters f;
    f.lastUpdate = r.optionalString("lastUpdate");
    // The keys of the JSON object become the map's keys, and one bad list fails the whole map.
    f.lists = r.map("lists", readListState);
    f.networkFilters = r.integer("networkFilters");
    f.cosmeticFilters = r.integer("cosmeticFilters");
    // Stays empty when the key is absent, which operator== keeps apart from false.
    f.scriptletsAvailable = r.optionalBoolean("scriptletsAvailable");
    f.error = r.optionalString("error");
    return f;
}

EngineState::Stats readStats(Reader& r)
{
    EngineState::Stats s;
    s.requests = r.integer("requests");
    s.blocked = r.integer("blocked");
    s.ads = r.integer("ads");
    s.privacy = r.integer("privacy");
    s.security = r.integer("security");
    s.parental = r.integer("parental");
    s.annoyances = r.integer("annoyances");
    // The one counter that may be absent; a missing key gives an empty value here, not 0, while
    // the others fail the read.
    s.dns = r.optionalInteger("dns");
    s.pagesFiltered = r.integer("pagesFiltered");
    return s;
}

EngineState::ClientApp readClientApp(Reader& r)
{
    EngineState::ClientApp a;
    a.name = r.string("name");
    a.path = r.string("path");
    a.requests = r.integer("requests");
    a.blocked = r.integer("blocked");
    return a;
}

EngineState::Userscript readUserscript(Reader& r)
{
    EngineState::Userscript u;
    u.name = r.string("name");
    u.version = r.string("version");
    u.error = r.optionalString("error");
    return u;
}

EngineState::DNS readDns(Reader& r)
{
    EngineState::DNS d;
    d.encrypted = r.boolean("encrypted");
    d.queries = r.integer("queries");
    d.blocked = r.integer("blocked");
    d.failures = r.integer("failures");
    return d;
}

// Keys are looked up by name, so the order of these reads need not match the order in the JSON.
// Reading goes on after a failure with placeholders such as 0 or an empty text, so no value here
// may be acted on before decode() has checked ok().
EngineState readState(Reader& r)
{
    EngineState s;
    s.version = r.string("version");
    s.proxyPort = r.integer("proxyPort");
    s.pacUrl = r.string("pacUrl");
    s.updating = r.boolean("updating");
    s.ca = r.record("ca", readAuthority);
    s.filters = r.record("filters", readFilters);
    s.stats = r.record("stats", readStats);
    s.logSequence = r.integer("logSequence");
    s.passthroughHosts = r.strings("passthroughHosts");
    s.apps = r.list("apps", readClientApp);
    s.userscripts = r.map("userscripts", readUserscript);
    s.dns = r.record("dns", readDns);
    s.pickerArmed = r.boolean("pickerArmed");
    s.pickedRules = r.integer("pickedRules");
    return s;
}

} // namespace

std::optional<EngineState> EngineState::decode(QByteArrayView json)
{
    return enginejson::decode(json, readState);
}

bool operator==(const EngineState::Authority& a, const EngineState::Authority& b)
{
    return same(a.path, b.path) && same(a.fingerprint, b.fingerprint) && same(a.commonName, b.commonName);
}

bool operator==(const EngineState::ListState& a, const EngineState::ListState& b)
{
    return a.rules == b.rules && same(a.error, b.error) && same(a.downloaded, b.downloaded);
}

bool operator==(const EngineState::Filters& a, const EngineState::Filters& b)
{
    // Texts go through same() so that canonically equivalent spellings match; the counts and the
    // optional flag need only ==.
    return same(a.lastUpdate, b.lastUpdate) && same(a.lists, b.lists) && a.networkFilters == b.networkFilters
        && a.cosmeticFilters == b.cosmeticFilters && a.scriptletsAvailable == b.scriptletsAvailable
        && same(a.error, b.error);
}

bool operator==(const EngineState::Stats& a, const EngineState::Stats& b)
{
    return a.requests == b.requests && a.blocked == b.blocked && a.ads == b.ads && a.privacy == b.privacy
        && a.security == b.security && a.parental == b.parental && a.annoyances == b.annoyances && a.dns == b.dns
        && a.pagesFiltered == b.pagesFiltered;
}

bool operator==(const EngineState::ClientApp& a, const EngineState::ClientApp& b)
{
    return same(a.name, b.name) && same(a.path, b.path) && a.requests == b.requests && a.blocked == b.blocked;
}

bool operator==(const EngineState::Userscript& a, const EngineState::Userscript& b)
{
    return same(a.name, b.name) && same(a.version, b.version) && same(a.error, b.error);
}

bool operator==(const EngineState::DNS& a, const EngineState::DNS& b)
{
    return a.encrypted == b.encrypted && a.queries == b.queries && a.blocked == b.blocked && a.failures == b.failures;
}

bool operator==(const EngineState& a, const EngineState& b)
{
    // The nested structs use their own operator== above, also from within same() for lists and
    // maps. Apps and hosts compare position by position, so hosts ["a", "b"] and ["b", "a"] make
    // two states differ.
    return same(a.version, b.version) && a.proxyPort == b.proxyPort && same(a.pacUrl, b.pacUrl)
        && a.updating == b.updating && a.ca == b.ca && a.filters == b.filters && a.stats == b.stats
        && a.logSequence == b.logSequence && same(a.passthroughHosts, b.passthroughHosts) && same(a.apps, b.apps)
        && same(a.userscripts, b.userscripts) && a.dns == b.dns && a.pickerArmed == b.pickerArmed
        && a.pickedRules == b.pickedRules;
}

} // namespace ovelix
