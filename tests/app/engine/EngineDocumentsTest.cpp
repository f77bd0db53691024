/*
 * Checks how the engine's JSON documents are decoded into state, report, log and picked-rule
 * values. The state and report tests start from one complete document and change a single place in
 * it with the helpers, so each result can be traced to that change. Decoding is all or nothing: a
 * missing required key or a wrong type, however deep, gives an empty optional instead of a partly
 * filled value. Unknown keys are ignored, and optional fields may be absent or null.
 */
#include "app/engine/AppsReport.h"
#include "app/engine/EngineReplies.h"
#include "app/engine/EngineState.h"
#include "app/engine/LogEntry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using ovelix::AppsReport;
using ovelix::EngineState;
using ovelix::LogEntry;
using ovelix::LogReply;
using ovelix::PickedRulesReply;
using Json = nlohmann::ordered_json;
using Pointer = Json::json_pointer;

namespace {

// The document has one list and one userscript with an error and one without, so both forms of the
// optional are covered. Other tests use its values and paths, such as 30 blocked requests changed
// to 31, so an edit here has to be carried through to them.
Json fullState()
{
    return Json::parse(R"({
      "version": "0.9.1", "proxyPort": 18123, "pacUrl": "http://127.0.0.1:18123/proxy.pac", "updating": false,
      "ca": {"path": "/data/ca.pem", "fingerprint": "AB:CD:EF", "commonName": "Ovelix Halvon CA"},
      "filters": {"lastUpdate": "2026-01-01 10:00", "networkFilters": 900, "cosmeticFilters": 100,
                  "scriptletsAvailable": true,
                  "lists": {"easylist": {"rules": 700, "downloaded": "2026-01-01"},
                            "broken": {"rules": 0, "error": "HTTP 404"}}},
      "stats": {"requests": 120, "blocked": 30, "ads": 10, "privacy": 12, "security": 3, "parental": 0,
                "annoyances": 5, "dns": 4, "pagesFiltered": 7},
      "logSequence": 512, "passthroughHosts": ["bank.example"],
      "apps": [{"name": "Firefox", "path": "/usr/lib/firefox/firefox", "requests": 80, "blocked": 20}],
      "userscripts": {"dark": {"name": "Dark Mode", "version": "1.2"},
                      "old": {"name": "Old", "version": "0.1", "error": "syntax error"}},
      "dns": {"encrypted": true, "queries": 40, "blocked": 4, "failures": 1},
      "pickerArmed": false, "pickedRules": 2,
      "somethingNew": {"the engine": "may send more"}
    })");
}

// Takes the document by value, so the caller's copy stays as it was. The pointer may name an
// existing place, which is overwritten, or a new key in an existing object, which is added.
std::string with(Json doc, const std::string& pointer, const Json& value)
{
    doc[Pointer(pointer)] = value;
    return doc.dump();
}

// Erases the last part of the pointer from its parent: "/ca/fingerprint" removes "fingerprint"
// from "/ca", and for "/dns" the parent is the whole document. The last part must be an object
// key, not an array index. Erasing a key that is not there changes nothing, so a misspelt pointer
// would quietly test the complete document.
std::string without(Json doc, const std::string& pointer)
{
    const Pointer p(pointer);
    doc[p.parent_pointer()].erase(p.back());
    return doc.dump();
}

// The view does not own the bytes; the text outlives the call because the caller holds it. The
// size is passed explicitly, so an empty text gives an empty view.
std::optional<EngineState> decodeState(const std::string& text)
{
    return EngineState::decode(QByteArrayView(text.data(), qsizetype(text.size())));
}

} // namespace

TEST(EngineState, DecodesEveryFieldAndIgnoresUnknownKeys)
{
    const auto state = decodeState(fullState().dump());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->version, "0.9.1");
    EXPECT_EQ(state->proxyPort, 18123);
    EXPECT_EQ(state->pacUrl, "http://127.0.0.1:18123/proxy.pac");
    EXPECT_EQ(state->ca.path, "/data/ca.pem");
    EXPECT_EQ(state->ca.commonName, "Ovelix Halvon CA");
    // Both lists are kept, including the one whose download failed.
    EXPECT_EQ(state->filters.lists.size(), 2);
    EXPECT_EQ(state->filters.lists["easylist"].rules, 700);
    EXPECT_EQ(state->filters.lists["easylist"].downloaded, QString("2026-01-01"));
    EXPECT_EQ(state->filters.lists["broken"].error, QString("HTTP 404"));
    EXPECT_FALSE(state->filters.error);
    // Comparing the optional itself with true fails for an absent value too, so presence needs no
    // separate check.
    EXPECT_EQ(state->filters.scriptletsAvailable, true);
    EXPECT_EQ(state->stats.dns, 4);
    EXPECT_EQ(state->stats.pagesFiltered, 7);
    EXPECT_EQ(state->passthroughHosts, QStringList{"bank.example"});
    ASSERT_EQ(state->apps.size(), 1);
    // An app is identified by its path, not by its name.
    EXPECT_EQ(state->apps[0].id(), "/usr/lib/firefox/firefox");
    EXPECT_EQ(state->userscripts["old"].error, QString("syntax error"));
    EXPECT_FALSE(state->userscripts["dark"].error);
    EXPECT_TRUE(state->dns.encrypted);
    EXPECT_EQ(state->pickedRules, 2);
}

TEST(EngineState, EveryTopLevelKeyIsRequired)
{
    // The loop walks over a named document because items() refers to it without keeping it alive.
    const Json base = fullState();
    for (const auto& [key, value] : base.items()) {
        // The one key the decoder does not know, so removing it or setting it to null would still
        // decode. A key added to the sample document is tested as required unless it is excluded
        // here.
        if (key == "somethingNew")
            continue;
        EXPECT_FALSE(decodeState(without(fullState(), "/" + key))) << "without " << key;
        // For a required key, null is refused just like absence.
        EXPECT_FALSE(decodeState(with(fullState(), "/" + key, nullptr))) << key << " null";
    }
}

TEST(EngineState, DecodingTable)
{
    struct Case {
        const char* what;
        std::string json;
        bool decodes;
    };
    const Json base = fullState();
    // Whole numbers are judged by value, not by spelling: 18123.0 is accepted and 18123.5 is
    // refused. 1e19 is whole but lies above the signed 64-bit limit of about 9.22e18. Types are
    // not converted, so 0 is no boolean and "18123" no number. An optional field may be absent or
    // null, yet a wrong type in it still rejects the whole document.
    const Case cases[] = {
        {"stats without dns", without(base, "/stats/dns"), true},
        {"stats with null dns", with(base, "/stats/dns", nullptr), true},
        {"stats with dns as a string", with(base, "/stats/dns", "4"), false},
        {"empty lists and userscripts", with(Json::parse(with(base, "/filters/lists", Json::object())),
                                             "/userscripts", Json::object()), true},
        {"filters with only required keys",
         with(base, "/filters", Json{{"lists", Json::object()}, {"networkFilters", 0}, {"cosmeticFilters", 0}}), true},
        {"integral number written as 18123.0", with(base, "/proxyPort", 18123.0), true},
        {"fractional integer", with(base, "/proxyPort", 18123.5), false},
        {"integer as text", with(base, "/proxyPort", "18123"), false},
        {"integer beyond 64 bits", with(base, "/logSequence", 1e19), false},
        {"boolean as number", with(base, "/updating", 0), false},
        {"nested required key missing", without(base, "/ca/fingerprint"), false},
        {"list state without rules", without(base, "/filters/lists/easylist/rules"), false},
        {"optional boolean of the wrong type", with(base, "/filters/scriptletsAvailable", "yes"), false},
        {"optional text of the wrong type", with(base, "/userscripts/old/error", 5), false},
        {"client app with null counter", with(base, "/apps/0/blocked", nullptr), false},
        {"host list holding a number", with(base, "/passthroughHosts", Json::array({1})), false},
        {"apps as an object", with(base, "/apps", Json::object()), false},
        {"userscripts as an array", with(base, "/userscripts", Json::array()), false},
        {"a document that is an array", "[]", false},
        {"not JSON", "{\"version\": ", false},
        {"nothing", "", false},
    };
    // The optional is reduced to whether it holds a value, since the table asks only if decoding
    // succeeds.
    for (const Case& c : cases)
        EXPECT_EQ(bool(decodeState(c.json)), c.decodes) << c.what;

    const auto noDns = decodeState(without(base, "/stats/dns"));
    ASSERT_TRUE(noDns);
    // An absent counter stays absent and does not turn into 0, so a reader can tell "not reported"
    // from "none".
    EXPECT_FALSE(noDns->stats.dns);
    // Null and absent lead to the same value, so switching between them does not look like a
    // change.
    EXPECT_EQ(noDns->stats, decodeState(with(base, "/stats/dns", nullptr))->stats);
}

TEST(EngineState, EqualityIsFieldByField)
{
    const auto state = decodeState(fullState().dump());
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, *decodeState(fullState().dump()));

    // One counter apart.
    EXPECT_NE(*state, *decodeState(with(fullState(), "/stats/blocked", 31)));
    // The difference sits inside a map entry, so comparing only the keys or the size of the map
    // would miss it.
    EXPECT_NE(*state, *decodeState(with(fullState(), "/filters/lists/easylist/rules", 701)));
    // An optional present versus absent.
    EXPECT_NE(*state, *decodeState(without(fullState(), "/filters/scriptletsAvailable")));
    // Lists compare in order.
    EXPECT_NE(*decodeState(with(fullState(), "/passthroughHosts", Json::array({"a", "b"}))),
              *decodeState(with(fullState(), "/passthroughHosts", Json::array({"b", "a"}))));

    // Maps compare by key, whatever order the engine wrote them in.
    Json reordered = fullState();
    // Emptied first, because the JSON type keeps keys in the order they were inserted; assigning
    // to existing keys would leave the old order in place.
    reordered["userscripts"] = Json::object();
    reordered["userscripts"]["old"] = fullState()["userscripts"]["old"];
    reordered["userscripts"]["dark"] = fullState()["userscripts"]["dark"];
    // Makes sure that the two texts really differ. If they were the same, the comparison below
    // would prove nothing about order.
    ASSERT_NE(reordered.dump(), fullState().dump());
    EXPECT_EQ(*state, *decodeState(reordered.dump()));

    // Texts compare as text: a composed and a decomposed "é" are the same word.
    EXPECT_EQ(*decodeState(with(fullState(), "/version", "caf\u00e9")),
              *decodeState(with(fullState(), "/version", "cafe\u0301")));
    // Treating both spellings as equal must not go as far as ignoring accents: a plain "e" remains
    // a different letter.
    EXPECT_NE(*decodeState(with(fullState(), "/version", "cafe")),
              *decodeState(with(fullState(), "/version", "caf\u00e9")));
}

namespace {

// The app claims 12 domains but lists one, so the count cannot be mistaken for the length of the
// list. The "generated" key is unknown to the decoder and must not disturb it.
Json fullReport()
{
    return Json::parse(R"({
      "days": ["2026-01-01", "2026-01-02"],
      "totals": {"requests": 500, "blocked": 90, "appsWithBlocks": 2, "domainsBlocked": 14},
      "apps": [{"name": "Firefox", "path": "/usr/bin/firefox", "requests": 400, "blocked": 80,
                "domains": [{"domain": "ads.example", "blocked": 50, "category": "ads"}], "domainCount": 12}],
      "generated": "ignored"
    })");
}

std::optional<AppsReport> decodeReport(const std::string& text)
{
    return AppsReport::decode(QByteArrayView(text.data(), qsizetype(text.size())));
}

} // namespace

TEST(AppsReport, DecodingTable)
{
    const auto report = decodeReport(fullReport().dump());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->days.size(), 2);
    EXPECT_EQ(report->totals.domainsBlocked, 14);
    // Asserted rather than expected, because the lines below index into the list and must not run
    // if it is empty.
    ASSERT_EQ(report->apps.size(), 1);
    EXPECT_EQ(report->apps[0].id(), "/usr/bin/firefox");
    EXPECT_EQ(report->apps[0].domainCount, 12); // more than the domains listed
    ASSERT_EQ(report->apps[0].domains.size(), 1);
    // A domain entry is identified by its domain name, as an app is by its path.
    EXPECT_EQ(report->apps[0].domains[0].id(), "ads.example");
    EXPECT_EQ(report->apps[0].domains[0].category, "ads");

    struct Case {
        const char* what;
        std::string json;
        bool decodes;
    };
    // Empty arrays are valid and describe a report with nothing in it. The refused cases each
    // damage one place at a different depth, from a top-level key down to a domain inside an app,
    // and each time the whole report is lost.
    const Case cases[] = {
        {"no days", with(fullReport(), "/days", Json::array()), true},
        {"no apps", with(fullReport(), "/apps", Json::array()), true},
        {"totals without domainsBlocked", without(fullReport(), "/totals/domainsBlocked"), false},
        {"domain without category", without(fullReport(), "/apps/0/domains/0/category"), false},
        {"app without domainCount", without(fullReport(), "/apps/0/domainCount"), false},
        {"day that is a number", with(fullReport(), "/days/0", 20260101), false},
        {"missing totals", without(fullReport(), "/totals"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bool(decodeReport(c.json)), c.decodes) << c.what;

    EXPECT_EQ(*report, *decodeReport(fullReport().dump()));
    // The changed counter lies two lists deep, 50 against 51, so equality has to descend through
    // apps and domains.
    EXPECT_NE(*report, *decodeReport(with(fullReport(), "/apps/0/domains/0/blocked", 51)));
}

TEST(LogEntry, DecodingTable)
{
    // Just the four required keys. The time keeps its fraction, whereas a seq of 7.5 is refused
    // further down.
    const auto minimal = LogEntry::decode(R"({"seq": 7, "time": 1767225600123.5, "action": "blocked",
                                              "url": "https://ads.example/x.js"})");
    ASSERT_TRUE(minimal);
    // The sequence number doubles as the entry's identity.
    EXPECT_EQ(minimal->id(), 7);
    EXPECT_DOUBLE_EQ(minimal->time, 1767225600123.5);
    EXPECT_EQ(minimal->url, "https://ads.example/x.js");
    // The chain is false only if all eight optional fields are empty, so a single one filled by
    // mistake fails the test.
    EXPECT_FALSE(minimal->method || minimal->host || minimal->type || minimal->source || minimal->rule
                 || minimal->category || minimal->status || minimal->app);

    // The source is null while the other optional keys have values, which shows that null reads as
    // absent without affecting its neighbours.
    const auto full = LogEntry::decode(R"({"seq": 8, "time": 1, "action": "allowed", "method": "GET",
        "url": "https://site.example/", "host": "site.example", "type": "main_frame", "source": null,
        "rule": "||ads^", "category": "ads", "status": 200, "app": "/usr/bin/firefox"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(full->type, QString("main_frame"));
    EXPECT_FALSE(full->source);

    struct Case {
        const char* what;
        const char* json;
        bool decodes;
    };
    // Each entry is valid apart from the field named in its label, so the refusal can only come
    // from that field. Optional fields are checked as strictly as required ones once they are
    // present.
    const Case cases[] = {
        {"fractional seq", R"({"seq": 7.5, "time": 1, "action": "blocked", "url": "u"})", false},
        {"time as text", R"({"seq": 7, "time": "1", "action": "blocked", "url": "u"})", false},
        {"missing url", R"({"seq": 7, "time": 1, "action": "blocked"})", false},
        {"status as text", R"({"seq": 7, "time": 1, "action": "x", "url": "u", "status": "200"})", false},
        {"app as number", R"({"seq": 7, "time": 1, "action": "x", "url": "u", "app": 3})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bool(LogEntry::decode(c.json)), c.decodes) << c.what;
}

TEST(EngineReplies, LogAndPickedRulesFailAsAWhole)
{
    // An empty list is a proper answer and decodes, while a reply without the key does not.
    // Callers can therefore tell "no entries" from an unusable reply.
    const auto empty = LogReply::decode(R"({"entries": []})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.isEmpty());
    EXPECT_FALSE(LogReply::decode(R"({})"));
    // The second entry lacks its url. The sound first entry is not returned on its own, so a
    // caller never receives a log with a silent gap.
    EXPECT_FALSE(LogReply::decode(R"({"entries": [{"seq": 1, "time": 1, "action": "a", "url": "u"},
                                                  {"seq": 2, "time": 1, "action": "a"}]})"));
    // The entries keep the order of the reply. The actions "a" and "b" decode, so the action is
    // plain text and not checked against a list of known words.
    const auto two = LogReply::decode(R"({"entries": [{"seq": 1, "time": 1, "action": "a", "url": "u"},
                                                      {"seq": 2, "time": 2, "action": "b", "url": "v"}]})");
    ASSERT_TRUE(two);
    ASSERT_EQ(two->entries.size(), 2);
    EXPECT_EQ(two->entries[1].seq, 2);

    // The rules come through as written, with their special characters intact and in the same
    // order.
    const auto rules = PickedRulesReply::decode(R"({"rules": ["example.com##.ad", "||ads.example^"]})");
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->rules, (QStringList{"example.com##.ad", "||ads.example^"}));
    const auto none = PickedRulesReply::decode(R"({"rules": []})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->rules.isEmpty());
    // An unknown key is ignored, which leaves the required "rules" missing, so the reply is
    // refused instead of being read as an empty list.
    EXPECT_FALSE(PickedRulesReply::decode(R"({"picked": []})"));
    // One number among the texts rejects the whole list; it is neither skipped nor turned into
    // text.
    EXPECT_FALSE(PickedRulesReply::decode(R"({"rules": ["a", 1]})"));
}
