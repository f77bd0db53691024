#pragma once

// The one set of JSON helpers every record and document of the system uses.
//
// Reading: `JsonRecordReader` walks the keys of one object like a table of
// fields. In a tolerant record (the system's own files) a missing or null key
// leaves the field at its default; in a strict document (the engine's) a
// missing key fails. In both, a present value of the wrong type fails the
// whole record, and unknown keys are ignored.
//
// Value forms: booleans are JSON booleans only; integers are JSON numbers
// with an integral value that fits 64 bits (1.0 reads as 1, 1.5 fails);
// doubles are any JSON number; texts are JSON strings.
//
// Writing: compact with sorted keys (the store), compact in a fixed member
// order (`OrderedJson`), and pretty with sorted keys (the settings backup).
// Writers return none instead of throwing when a text is not valid UTF-8.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ovelix {

using Json = nlohmann::json;                // objects keep their keys sorted
using OrderedJson = nlohmann::ordered_json; // objects keep insertion order
using TimePoint = std::chrono::system_clock::time_point;

// ---- parsing and writing --------------------------------------------------

// Parses a whole document; none for anything that is not valid JSON.
std::optional<Json> parseJson(std::string_view text);
std::optional<OrderedJson> parseOrderedJson(std::string_view text);

enum class SlashStyle { Escaped, Plain }; // Escaped writes "/" as "\/"

// Compact, no white space, keys sorted at every level.
std::optional<std::string> writeJsonSorted(const Json& value, SlashStyle slashes = SlashStyle::Escaped);
// Compact, members in the order they were inserted.
std::optional<std::string> writeJsonOrdered(const OrderedJson& value, SlashStyle slashes = SlashStyle::Plain);
// Two-space indentation, `"key" : value`, keys sorted at every level, no
// trailing newline; empty arrays and objects as `[]` and `{}`.
std::optional<std::string> writeJsonPretty(const Json& value, SlashStyle slashes = SlashStyle::Escaped);

// Writes "/" as "\/". Safe on any JSON text: "/" only occurs inside strings.
std::string escapeJsonSlashes(std::string text);

// ---- dates ------------------------------------------------------------------

// "2026-01-01T00:00:00Z": UTC, whole seconds (fractions are dropped, toward
// the past).
std::string formatIsoDate(TimePoint time);
// Accepts "YYYY-MM-DDTHH:MM:SSZ" and the same with a "+HH:MM"/"-HH:MM"
// offset; none for anything else, and none for a date the time type cannot
// hold (it spans 1677-09-21 to 2262-04-11).
std::optional<TimePoint> parseIsoDate(std::string_view text);

// Seconds since 2001-01-01T00:00:00Z as a double, both directions. A value
// read back from a double written here gives the same double.
double referenceSeconds(TimePoint time);
// Reading rounds to the nearest nanosecond; none when not finite or outside
// what the time type can hold.
std::optional<TimePoint> dateFromReferenceSeconds(double seconds);

// ---- value readers ----------------------------------------------------------
// Each gives false and leaves `out` unchanged when the value has the wrong
// type or form. Records add overloads for their own types in namespace ovelix.

bool readJson(const Json& value, bool& out);
bool readJson(const Json& value, std::int64_t& out);
bool readJson(const Json& value, int& out);
bool readJson(const Json& value, double& out);
bool readJson(const Json& value, std::string& out);

template <typename T> bool readJson(const Json& value, std::vector<T>& out);
template <typename T> bool readJson(const Json& value, std::set<T>& out);
template <typename T> bool readJson(const Json& value, std::map<std::string, T>& out);
template <typename T> bool readJson(const Json& value, std::optional<T>& out);

template <typename T>
bool readJson(const Json& value, std::vector<T>& out)
{
    if (!value.is_array())
        return false;
    std::vector<T> result;
    result.reserve(value.size());
    for (const Json& element : value) {
        T item{};
        if (!readJson(element, item))
            return false;
        result.push_back(std::move(item));
    }
    out = std::move(result);
    return true;
}

// A set is a JSON array in any order; repeated elements collapse into one.
template <typename T>
bool readJson(const Json& value, std::set<T>& out)
{
    if (!value.is_array())
        return false;
    std::set<T> result;
    for (const Json& element : value) {
        T item{};
        if (!readJson(element, item))
            return false;
        result.insert(std::move(item));
    }
    out = std::move(result);
    return true;
}

template <typename T>
bool readJson(const Json& value, std::map<std::string, T>& out)
{
    if (!value.is_object())
        return false;
    std::map<std::string, T> result;
    for (auto it = value.begin(); it != value.end(); ++it) {
        T item{};
        if (!readJson(it.value(), item))
            return false;
        result.emplace(it.key(), std::move(item));
    }
    out = std::move(result);
    return true;
}

// null reads as none; anything else must read as T.
template <typename T>
bool readJson(const Json& value, std::optional<T>& out)
{
    if (value.is_null()) {
        out.reset();
        return true;
    }
    T item{};
    if (!readJson(value, item))
        return false;
    out = std::move(item);
    return true;
}

// Date value readers, for use as the decoder argument of JsonRecordReader.
bool readIsoDate(const Json& value, TimePoint& out);
bool readReferenceDate(const Json& value, TimePoint& out);

// ---- record reader ----------------------------------------------------------

// Reads one JSON object field by field and remembers the first failure:
//
//   JsonRecordReader r(json);
//   r.field("protectionEnabled", s.protectionEnabled)
//    .field("level", s.level)
//    .field("dns", s.dns, DNSSettings::read);
//   if (!r.ok()) return std::nullopt;
//
// In Tolerant mode `field` leaves the target alone when the key is missing or
// null; in Strict mode a missing or null key fails (use `optionalField` for a
// key the document may leave out). `required` is strict in either mode.
// After the first failure every later call does nothing.
class JsonRecordReader {
public:
    enum class Mode { Tolerant, Strict };

    explicit JsonRecordReader(const Json& object, Mode mode = Mode::Tolerant);

    template <typename T>
    JsonRecordReader& field(std::string_view key, T& out)
    {
        return readField(key, out, m_mode == Mode::Strict, [](const Json& v, T& o) { return readJson(v, o); });
    }
    // `decode` is `bool(const Json&, T&)` or `std::optional<T>(const Json&)`.
    template <typename T, typename Decode>
    JsonRecordReader& field(std::string_view key, T& out, Decode&& decode)
    {
        return readField(key, out, m_mode == Mode::Strict, std::forward<Decode>(decode));
    }

    template <typename T>
    JsonRecordReader& required(std::string_view key, T& out)
    {
        return readField(key, out, true, [](const Json& v, T& o) { return readJson(v, o); });
    }
    template <typename T, typename Decode>
    JsonRecordReader& required(std::string_view key, T& out, Decode&& decode)
    {
        return readField(key, out, true, std::forward<Decode>(decode));
    }

    // Missing or null gives none; a present value must read as T.
    template <typename T>
    JsonRecordReader& optionalField(std::string_view key, std::optional<T>& out)
    {
        return readField(key, out, false, [](const Json& v, std::optional<T>& o) { return readJson(v, o); });
    }

    // True when the key is present with a non-null value.
    bool has(std::string_view key) const;
    // The value under the key, or nullptr when missing.
    const Json* find(std::string_view key) const;

    // Marks the record as failed (for checks across fields).
    void fail(std::string message);

    bool ok() const { return m_error.empty(); }
    explicit operator bool() const { return ok(); }
    // The first failure, e.g. `"level": wrong type or form`; empty when ok.
    const std::string& error() const { return m_error; }

private:
    template <typename T, typename Decode>
    JsonRecordReader& readField(std::string_view key, T& out, bool mustExist, Decode&& decode)
    {
        if (!ok())
            return *this;
        const Json* value = find(key);
        if (!value || value->is_null()) {
            if (mustExist)
                failKey(key, "missing");
            return *this;
        }
        if constexpr (std::is_invocable_r_v<bool, Decode, const Json&, T&>) {
            T parsed = out;
            if (!decode(*value, parsed))
                failKey(key, "wrong type or form");
            else
                out = std::move(parsed);
        } else {
            auto parsed = decode(*value);
            if (!parsed)
                failKey(key, "wrong type or form");
            else
                out = std::move(*parsed);
        }
        return *this;
    }
    void failKey(std::string_view key, std::string_view what);

    const Json* m_object;
    Mode m_mode;
    std::string m_error;
};

} // namespace ovelix
