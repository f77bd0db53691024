/*
 * Parses and writes JSON text, converts dates, and reads typed values out of parsed JSON. The
 * parsers turn the library's exceptions off and the writers catch them, so bad text comes back as
 * none. The value readers give false and leave the target alone on failure, and the date readers
 * build on them. JsonRecordReader ties these together: it keeps the first failure in m_error,
 * whose emptiness is the success flag that the field templates in the header test before each
 * read.
 */
#include "core/Json.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace ovelix {

namespace {

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr std::int64_t kReferenceEpoch = 978307200;

// A template because Json and OrderedJson are separate types; the member order of the output comes
// from the type passed in.
template <typename J>
std::optional<std::string> dumpCompact(const J& value)
{
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt; // a text that is not valid UTF-8
    }
}

// Writes the value at the current position and indents only the lines it starts itself, so the
// caller must already have indented the first one. May throw on invalid UTF-8; writeJsonPretty
// catches that.
void writePretty(const Json& value, int depth, std::string& out)
{
    const auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ",\n";
            first = false;
            indent(depth + 1);
            // Wrapping the key in a Json value gets it quoted and escaped by the library.
            out += Json(it.key()).dump();
            out += " : ";
            writePretty(it.value(), depth + 1, out);
        }
        out += '\n';
        indent(depth);
        out += '}';
    } else if (value.is_array() && !value.empty()) {
        out += "[\n";
        bool first = true;
        for (const Json& element : value) {
            if (!first)
                out += ",\n";
            first = false;
            indent(depth + 1);
            writePretty(element, depth + 1, out);
        }
        out += '\n';
        indent(depth);
        out += ']';
    } else {
        // Scalars land here, and so do empty containers, which dump writes as {} or [] on the same
        // line.
        out += value.dump();
    }
}

// Reads exactly `count` digits, with no sign or space accepted, and sets `out` only on success.
// Callers ask for four at most, so the int cannot overflow.
bool parseDigits(std::string_view text, std::size_t at, std::size_t count, int& out)
{
    if (at + count > text.size())
        return false;
    int result = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + (c - '0');
    }
    out = result;
    return true;
}

} // namespace

std::optional<Json> parseJson(std::string_view text)
{
    // The last argument turns exceptions off; a syntax error then yields a discarded value, which
    // must not be passed on.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<OrderedJson> parseOrderedJson(std::string_view text)
{
    OrderedJson value = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::string escapeJsonSlashes(std::string text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // The library's dump leaves "/" bare, so its output gets exactly one backslash per slash.
        // Text that is already escaped would get a second one.
        if (c == '/')
            out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::string> writeJsonSorted(const Json& value, SlashStyle slashes)
{
    auto text = dumpCompact(value);
    if (text && slashes == SlashStyle::Escaped)
        *text = escapeJsonSlashes(std::move(*text));
    return text;
}

std::optional<std::string> writeJsonOrdered(const OrderedJson& value, SlashStyle slashes)
{
    auto text = dumpCompact(value);
    if (text && slashes == SlashStyle::Escaped)
        *text = escapeJsonSlashes(std::move(*text));
    return text;
}

std::optional<std::string> writeJsonPretty(const Json& value, SlashStyle slashes)
{
    std::string out;
    try {
        writePretty(value, 0, out);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (slashes == SlashStyle::Escaped)
        out = escapeJsonSlashes(std::move(out));
    return out;
}

std::string formatIsoDate(TimePoint time)
{
    using namespace std::chrono;
    // Floor, not a plain cast, because a cast rounds toward zero: half a second before 1970 must
    // print as 1969-12-31T23:59:59Z. Flooring to the day likewise keeps the time of day from being
    // negative.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day ymd{day};
    const hh_mm_ss hms{seconds - day};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buffer;
}

std::optional<TimePoint> parseIsoDate(std::string_view text)
{
    using namespace std::chrono;
    int y, mo, d, h, mi, s;
    // The length test comes first and guards the direct indexing after it. Nineteen characters
    // hold the date and time, and the zone needs at least one more.
    if (text.size() < 20 || !parseDigits(text, 0, 4, y) || text[4] != '-' || !parseDigits(text, 5, 2, mo)
        || text[7] != '-' || !parseDigits(text, 8, 2, d) || text[10] != 'T' || !parseDigits(text, 11, 2, h)
        || text[13] != ':' || !parseDigits(text, 14, 2, mi) || text[16] != ':' || !parseDigits(text, 17, 2, s))
        return std::nullopt;
    int offsetSeconds = 0;
    const std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!parseDigits(zone, 1, 2, oh) || !parseDigits(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted below:
        // "12:00:00+02:00" has an offset of 7200 and becomes 10:00:00Z.
        offsetSeconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // The digits alone allow dates such as February 30, which ok() refuses. A leap second written
    // as 60 is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    const sys_seconds at = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - seconds{offsetSeconds};
    // A four-digit year reaches far beyond what a nanosecond time point holds
    // (1677-2262); converting such a date would wrap around.
    if (at < ceil<seconds>(TimePoint::min()) || at > floor<seconds>(TimePoint::max()))
        return std::nullopt;
    return time_point_cast<system_clock::duration>(at);
}

double referenceSeconds(TimePoint time)
{
    // Whole seconds and the nanoseconds left, both toward zero and with the
    // same sign, so that their sum loses nothing it need not (-1 + 0.999 is
    // not -0.001 as a double); moved to the 2001 epoch in whole seconds, so
    // that no step leaves the range of the time type.
    constexpr std::int64_t perSecond = 1'000'000'000;
    const std::int64_t count = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    std::int64_t whole = count / perSecond - kReferenceEpoch;
    std::int64_t rest = count % perSecond;
    // One millisecond before the 2001 epoch gives whole = -1 and rest = 999000000. This turns them
    // into 0 and -1000000, which add up to -0.001.
    if (whole < 0 && rest > 0) {
        whole += 1;
        rest -= perSecond;
    } else if (whole > 0 && rest < 0) {
        whole -= 1;
        rest += perSecond;
    }
    return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

// The function below builds a TimePoint straight from nanoseconds; a platform with a coarser
// system clock stops the build here.
static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);

std::optional<TimePoint> dateFromReferenceSeconds(double value)
{
    // Only dates the time type can hold: a nanosecond count since 1970 spans
    // about ±292 years, and anything beyond would wrap around.
    if (!std::isfinite(value) || std::fabs(value) > 1.0e11)
        return std::nullopt;
    // Floor keeps the fraction from being negative: -0.001 splits into -1 and 999000000
    // nanoseconds. A fraction that rounds up to a full second simply carries over in the addition.
    const double whole = std::floor(value);
    // Nearest nanosecond, not toward zero: a truncated fraction would drift
    // by a nanosecond on every read and write.
    const auto fraction = static_cast<std::int64_t>(std::llround((value - whole) * 1e9));
    std::int64_t nanoseconds = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(whole) + kReferenceEpoch, std::int64_t{1'000'000'000},
                               &nanoseconds)
        || __builtin_add_overflow(nanoseconds, fraction, &nanoseconds))
        return std::nullopt;
    return TimePoint(std::chrono::nanoseconds(nanoseconds));
}

bool readJson(const Json& value, bool& out)
{
    if (!value.is_boolean())
        return false;
    out = value.get<bool>();
    return true;
}

bool readJson(const Json& value, std::int64_t& out)
{
    // Must come before the is_number_integer test, which also holds for unsigned numbers;
    // 9223372036854775808 would there turn negative.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(n);
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return true;
    }
    if (value.is_number_float()) {
        // 24.0 is an integral number; 24.5 and values outside 64 bits are not.
        const double d = value.get<double>();
        // The upper bound is excluded because 2^63 is exact as a double but one too large for the
        // type, while -2^63 still fits.
        if (!std::isfinite(d) || std::floor(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return false;
        out = static_cast<std::int64_t>(d);
        return true;
    }
    return false;
}

bool readJson(const Json& value, int& out)
{
    // Reading through 64 bits brings in the same rules for floats and lets the range be tested
    // before narrowing.
    std::int64_t wide = 0;
    if (!readJson(value, wide) || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        return false;
    out = static_cast<int>(wide);
    return true;
}

bool readJson(const Json& value, double& out)
{
    if (!value.is_number())
        return false;
    out = value.get<double>();
    return true;
}

bool readJson(const Json& value, std::string& out)
{
    if (!value.is_string())
        return false;
    out = value.get<std::string>();
    return true;
}

bool readIsoDate(const Json& value, TimePoint& out)
{
    if (!value.is_string())
        return false;
    const auto parsed = parseIsoDate(value.get_ref<const std::string&>());
    if (!parsed)
        return false;
    out = *parsed;
    return true;
}

bool readReferenceDate(const Json& value, TimePoint& out)
{
    double seconds = 0;
    if (!readJson(value, seconds))
        return false;
    const auto parsed = dateFromReferenceSeconds(seconds);
    if (!parsed)
        return false;
    out = *parsed;
    return true;
}

// Only a pointer to the object is kept, so it must outlive the reader. A value that is not an
// object fails at once, and the field calls that follow do nothing.
JsonRecordReader::JsonRecordReader(const Json& object, Mode mode) : m_object(&object), m_mode(mode)
{
    if (!object.is_object())
        m_error = "not a JSON object";
}

const Json* JsonRecordReader::find(std::string_view key) const
{
    // has() and find() do not look at m_error, so they can still be called on a record that failed
    // in the constructor.
    if (!m_object->is_object())
        return nullptr;
    const auto it = m_object->find(key);
    return it == m_object->end() ? nullptr : &*it;
}

bool JsonRecordReader::has(std::string_view key) const
{
    const Json* value = find(key);
    return value && !value->is_null();
}

void JsonRecordReader::fail(std::string message)
{
    if (ok())
        m_error = message.empty() ? std::string("invalid record") : std::move(message);
}

void JsonRecordReader::failKey(std::string_view key, std::string_view what)
{
    // Invalid UTF-8 in the key is replaced here instead of throwing, so reporting a failure cannot
    // itself fail that way.
    std::string message = Json(std::string(key)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    message += ": ";
    message += what;
    fail(std::move(message));
}

} // namespace ovelix
