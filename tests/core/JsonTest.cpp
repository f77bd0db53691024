/*
 * Checks reading records from JSON, the sorted, ordered and pretty writers, and the conversion of
 * dates to and from ISO 8601 text and seconds since 2001. Failures are expected as an empty
 * optional, false or an error text, with the target left as it was. Many date and number checks
 * compare exactly, because values have to survive being read and written again.
 */
#include "core/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace ovelix;
using namespace std::chrono;

namespace {

// The initial values are the defaults that a tolerant read must leave in place for a key that is
// absent or null.
struct Sample {
    bool flag = true;
    std::int64_t count = 24;
    std::string name = "default";
    std::set<std::string> ids{"a"};
    std::optional<std::string> note;
};

// Chains all five reads and returns the record together with the error text, which is empty on
// success. Text that does not parse is handed to the reader as a JSON null.
std::pair<Sample, std::string> readSample(std::string_view text, JsonRecordReader::Mode mode = JsonRecordReader::Mode::Tolerant)
{
    Sample s;
    const Json json = parseJson(text).value_or(Json());
    JsonRecordReader r(json, mode);
    r.field("flag", s.flag).field("count", s.count).field("name", s.name).field("ids", s.ids).optionalField("note", s.note);
    return {s, r.error()};
}

} // namespace

TEST(JsonRecordReader, TolerantRecords)
{
    // A count must be a whole number within 64 bits: 7.0 is accepted and 7.5 is not, and
    // 9223372036854775808 is one past the maximum. Nothing is converted between types, so 1 is no
    // bool and "7" is no number. Unknown keys are ignored, and the repeated "b" collapses in the
    // set, leaving 2 ids.
    struct Case {
        const char* json;
        bool ok;
        bool flag;
        std::int64_t count;
        std::string name;
        std::size_t ids;
    } cases[] = {
        {R"({})", true, true, 24, "default", 1},
        {R"({"flag":null,"count":null,"name":null,"ids":null,"note":null})", true, true, 24, "default", 1},
        {R"({"flag":false,"count":7,"name":"x","ids":["b","b","c"],"extra":[1,{}]})", true, false, 7, "x", 2},
        {R"({"count":7.0})", true, true, 7, "default", 1},
        {R"({"count":-9223372036854775808})", true, true, std::numeric_limits<std::int64_t>::min(), "default", 1},
        {R"({"flag":1})", false, true, 24, "default", 1},
        {R"({"flag":"true"})", false, true, 24, "default", 1},
        {R"({"count":7.5})", false, true, 24, "default", 1},
        {R"({"count":"7"})", false, true, 24, "default", 1},
        {R"({"count":9223372036854775808})", false, true, 24, "default", 1},
        {R"({"count":1e300})", false, true, 24, "default", 1},
        {R"({"name":5})", false, true, 24, "default", 1},
        {R"({"ids":["a",1]})", false, true, 24, "default", 1},
        {R"({"ids":"a"})", false, true, 24, "default", 1},
        {R"({"note":3})", false, true, 24, "default", 1},
        {R"([])", false, true, 24, "default", 1},
        {R"("text")", false, true, 24, "default", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto [s, error] = readSample(c.json);
        EXPECT_EQ(error.empty(), c.ok) << error;
        // After a failure the fields are not compared, so the default values in the failing rows
        // have no effect.
        if (!c.ok)
            continue;
        EXPECT_EQ(s.flag, c.flag);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(s.ids.size(), c.ids);
    }
}

TEST(JsonRecordReader, StrictDocumentsNeedEveryKey)
{
    // "note" is absent in all three documents without an error, because it is read with
    // optionalField. For the other fields strict mode treats null like a missing key.
    EXPECT_EQ(readSample(R"({"flag":true,"count":1,"name":"n","ids":[]})", JsonRecordReader::Mode::Strict).second, "");
    EXPECT_EQ(readSample(R"({"flag":true,"count":1,"ids":[]})", JsonRecordReader::Mode::Strict).second, "\"name\": missing");
    EXPECT_EQ(readSample(R"({"flag":true,"count":1,"name":null,"ids":[]})", JsonRecordReader::Mode::Strict).second,
              "\"name\": missing");
}

TEST(JsonRecordReader, CustomDecodersAndFirstFailureWins)
{
    const Json json = *parseJson(R"({"level":"high","when":"2026-01-01T00:00:00Z","bad":"low"})");
    int level = 0;
    TimePoint when{};
    JsonRecordReader r(json);
    // A decoder can return an optional, as here, or fill a reference and report success, as
    // readIsoDate does below.
    r.field("level", level, [](const Json& v) -> std::optional<int> {
        if (v == "high")
            return 3;
        return std::nullopt;
    });
    r.field("when", when, readIsoDate);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(level, 3);
    EXPECT_EQ(when, TimePoint(seconds(1767225600)));
    // Two reads now fail in turn. The error keeps naming "bad", not the later "absent", and level
    // keeps the 3 from the earlier read.
    r.field("bad", level, [](const Json& v) -> std::optional<int> { return std::nullopt; });
    r.required("absent", level);
    EXPECT_EQ(r.error(), "\"bad\": wrong type or form");
    EXPECT_EQ(level, 3);
}

TEST(JsonWriters, SortedCompactEscapedSlashes)
{
    // Keys sort by byte value, so "Beta" comes before "alpha": upper-case letters precede
    // lower-case ones. Sorting applies inside nested objects as well, while arrays keep their
    // order.
    Json value = {{"zeta", 1}, {"alpha", {{"y", "a/b"}, {"b", {1.5, 0.1, true, nullptr}}}}, {"Beta", ""}};
    EXPECT_EQ(*writeJsonSorted(value), R"({"Beta":"","alpha":{"b":[1.5,0.1,true,null],"y":"a\/b"},"zeta":1})");
    EXPECT_EQ(*writeJsonSorted(value, SlashStyle::Plain), R"({"Beta":"","alpha":{"b":[1.5,0.1,true,null],"y":"a/b"},"zeta":1})");
    // A backslash before a slash survives the round trip.
    Json tricky = {{"k", "\\/"}};
    // The value is two characters, a backslash and a slash. Each needs its own escape, which gives
    // \\\/ in the text; leaving the backslash single would change what is read back.
    EXPECT_EQ(parseJson(*writeJsonSorted(tricky))->at("k"), "\\/");
}

TEST(JsonWriters, OrderedKeepsInsertionOrder)
{
    OrderedJson value;
    value["z"] = 1;
    value["a"] = "x/y";
    // This writer leaves slashes plain unless told otherwise, the opposite of writeJsonSorted.
    EXPECT_EQ(*writeJsonOrdered(value), R"({"z":1,"a":"x/y"})");
    EXPECT_EQ(*writeJsonOrdered(value, SlashStyle::Escaped), R"({"z":1,"a":"x\/y"})");
}

TEST(JsonWriters, PrettySorted)
{
    Json value = {{"b", Json::array()}, {"a", {{"d", Json::object()}, {"c", {1, "u/v"}}}}};
    // The layout is compared byte for byte: two-space indents, a space on both sides of the colon,
    // empty containers on one line, and no final newline.
    EXPECT_EQ(*writeJsonPretty(value), "{\n"
                                       "  \"a\" : {\n"
                                       "    \"c\" : [\n"
                                       "      1,\n"
                                       "      \"u\\/v\"\n"
                                       "    ],\n"
                                       "    \"d\" : {}\n"
                                       "  },\n"
                                       "  \"b\" : []\n"
                                       "}");
}

TEST(JsonWriters, InvalidUtf8GivesNone)
{
    // The bytes 0xff and 0xfe never occur in valid UTF-8. The value can be built, and the problem
    // shows only when it is written, as an empty result and not an exception.
    Json value = {{"k", std::string("\xff\xfe")}};
    EXPECT_FALSE(writeJsonSorted(value));
    EXPECT_FALSE(writeJsonPretty(value));
    EXPECT_FALSE(parseJson("{\"k\":\"\xff\"}"));
    EXPECT_FALSE(parseJson("{"));
    EXPECT_FALSE(parseJson(""));
}

TEST(JsonWriters, DoublesShortestRoundTrip)
{
    // The list includes the smallest subnormal and the largest finite double, where a formatter
    // with a fixed number of digits would lose the value.
    for (double d : {0.1, 1.0 / 3.0, 1e-300, 123456789.125, -0.0, 5e-324, 1.7976931348623157e308}) {
        const auto text = *writeJsonSorted(Json(d));
        double back = 0;
        ASSERT_TRUE(readJson(*parseJson(text), back)) << text;
        // Compares the bytes because -0.0 == 0.0 is true, so a lost sign would go unnoticed with
        // an ordinary comparison.
        EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    }
    EXPECT_EQ(*writeJsonSorted(Json(0.1)), "0.1");
}

TEST(JsonDates, Iso8601)
{
    // The offset is taken off to reach UTC: 01:30 at +01:30 is midnight, and 23:00 at -01:00 is
    // midnight of the next day. An offset or Z is required, and fractions, a space instead of T,
    // hour 24 and days the calendar lacks are refused.
    struct Case {
        const char* text;
        std::optional<std::int64_t> unix;
    } cases[] = {
        {"2026-01-01T00:00:00Z", 1767225600},
        {"2001-01-01T00:00:00Z", 978307200},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2026-01-01T01:30:00+01:30", 1767225600},
        {"2025-12-31T23:00:00-01:00", 1767225600},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-01-01T24:00:00Z", std::nullopt},
        {"2026-01-01T00:00:00", std::nullopt},
        {"2026-01-01T00:00:00.5Z", std::nullopt},
        {"2026-01-01 00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseIsoDate(c.text);
        // Must stop the test on a mismatch, since *c.unix below is read whenever parsing
        // succeeded.
        ASSERT_EQ(parsed.has_value(), c.unix.has_value());
        if (parsed) {
            EXPECT_EQ(duration_cast<seconds>(parsed->time_since_epoch()).count(), *c.unix);
        }
    }
    // Fractions are dropped, not rounded, so 999 ms do not reach the next second.
    EXPECT_EQ(formatIsoDate(TimePoint(seconds(1767225600)) + milliseconds(999)), "2026-01-01T00:00:00Z");
    EXPECT_EQ(formatIsoDate(TimePoint(seconds(1709251199))), "2024-02-29T23:59:59Z");
    // Rounds down, also before 1970: -0.5 s belongs to second -1. Cutting towards zero would give
    // 1970-01-01T00:00:00Z.
    EXPECT_EQ(formatIsoDate(TimePoint(milliseconds(-500))), "1969-12-31T23:59:59Z");
}

TEST(JsonDates, ReferenceSeconds)
{
    EXPECT_EQ(referenceSeconds(TimePoint(seconds(978307200))), 0.0);
    // 1767225600 - 978307200 = 788918400, plus the half second.
    EXPECT_EQ(referenceSeconds(TimePoint(seconds(1767225600)) + milliseconds(500)), 788918400.5);
    EXPECT_EQ(*dateFromReferenceSeconds(-1.25), TimePoint(seconds(978307200)) - milliseconds(1250));
    for (double d : {788918400.123456, 0.1, -12345.678, 1e9 + 1.0 / 3.0})
        EXPECT_EQ(referenceSeconds(*dateFromReferenceSeconds(d)), d);
    EXPECT_FALSE(dateFromReferenceSeconds(std::nan("")));
    EXPECT_FALSE(dateFromReferenceSeconds(1e300));
    TimePoint t{};
    // A number inside a string is refused, while an integer is as good as a floating-point value.
    EXPECT_FALSE(readReferenceDate(Json("1"), t));
    EXPECT_TRUE(readReferenceDate(Json(12), t));
}

// A date past what the time type holds must be refused, not wrapped to the
// other end of the range: a wrapped date still round-trips, so check order.
TEST(JsonDates, RangeEndsKeepTheirOrderOrAreRefused)
{
    // A signed 64-bit count of nanoseconds reaches about 9223372036.85 s either side of 1970. The
    // last whole second that fits is therefore 23:47:16, and 00:12:43 lies just before the
    // earliest time.
    struct Case {
        const char* text;
        bool holds;
    } iso[] = {
        {"1677-09-21T00:12:43Z", false}, // before the earliest nanosecond time
        {"1677-09-21T00:12:44Z", true},
        {"2262-04-11T23:47:16Z", true},
        {"2262-04-11T23:47:17Z", false}, // after the latest
        {"1013-01-01T00:00:00Z", false},
        {"9999-12-31T23:59:59Z", false},
        {"2262-04-12T00:30:00+01:00", true}, // 23:30 UTC
    };
    const TimePoint middle = *parseIsoDate("2026-01-01T00:00:00Z");
    for (const Case& c : iso) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseIsoDate(c.text);
        ASSERT_EQ(parsed.has_value(), c.holds);
        TimePoint read = middle;
        EXPECT_EQ(readIsoDate(Json(c.text), read), c.holds);
        if (!parsed)
            continue;
        // Only the year is compared, because the row with an offset comes back as the previous day
        // in UTC.
        EXPECT_EQ(formatIsoDate(*parsed).substr(0, 4), std::string(c.text).substr(0, 4));
        // ISO texts with four-digit years sort in time order, so comparing with "2026" tells which
        // side of middle the date belongs on.
        EXPECT_EQ(*parsed < middle, std::string(c.text) < "2026");
    }

    // Seconds since 2001: the type ends 8.2e9 s after 2001 and 10.2e9 s before.
    for (double s : {8.3e9, -1.03e10, 9.0e9, -1.1e10, 1.0e12}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(dateFromReferenceSeconds(s));
        TimePoint read = middle;
        EXPECT_FALSE(readReferenceDate(Json(s), read));
        // A refused read must not touch the target.
        EXPECT_EQ(read, middle);
    }
    const auto late = dateFromReferenceSeconds(8.2e9);
    const auto early = dateFromReferenceSeconds(-10.1e9);
    ASSERT_TRUE(late && early);
    EXPECT_GT(*late, middle);
    EXPECT_LT(*early, middle);
    EXPECT_EQ(referenceSeconds(*late), 8.2e9);
    EXPECT_EQ(referenceSeconds(*early), -10.1e9);
    // The earliest ISO date the type holds is still written as 2001 seconds
    // without leaving the type's range on the way.
    EXPECT_LT(referenceSeconds(*parseIsoDate("1677-09-21T00:12:44Z")), -1.0e10);
}

TEST(JsonDates, ReferenceSecondsDoNotDriftOverRepeatedReadsAndWrites)
{
    // Each pass feeds its result into the next, so a rounding error that keeps moving in one
    // direction would add up. The comparison is exact, with no tolerance.
    for (double d : {23.333, 0.001, -0.001, 788918400.7, 123.456789})
    {
        SCOPED_TRACE(d);
        double value = d;
        for (int i = 0; i < 5; ++i)
            value = referenceSeconds(*dateFromReferenceSeconds(value));
        EXPECT_EQ(value, d);
    }
}
