/*
 * Turns JSON bytes into typed values and tracks whether the whole read succeeded. A Reader looks
 * keys up through optional() or required(), checks the type of the value, and answers a mismatch
 * through fail(), which clears m_ok and returns an empty value. Nothing sets m_ok back to true, so
 * one ok() check after the last read covers them all. The Reader only points into the parsed JSON,
 * which must outlive it.
 */
#include "app/engine/EngineJson.h"

#include "core/Json.h"

#include <cstdint>
#include <string_view>

namespace ovelix::enginejson {

std::optional<nlohmann::json> parse(QByteArrayView bytes)
{
    return parseJson(std::string_view(bytes.data(), size_t(bytes.size())));
}

std::optional<qint64> integer(const nlohmann::json& value)
{
    std::int64_t n = 0;
    if (!readJson(value, n))
        return std::nullopt;
    return qint64(n);
}

// A value that is not an object, such as the list element 5, leaves m_object null: required reads
// then fail, optional ones return nothing, and ok() is already false.
Reader::Reader(const nlohmann::json& object)
{
    if (object.is_object())
        m_object = &object;
    else
        m_ok = false;
}

const nlohmann::json* Reader::optional(const char* key) const
{
    if (!m_object)
        return nullptr;
    const auto it = m_object->find(key);
    // A null value counts as absent, so {"error": null} and {} read alike.
    if (it == m_object->end() || it->is_null())
        return nullptr;
    return &*it;
}

const nlohmann::json* Reader::required(const char* key)
{
    const nlohmann::json* value = optional(key);
    if (!value)
        m_ok = false;
    return value;
}

QString Reader::string(const char* key)
{
    const nlohmann::json* value = required(key);
    if (!value || !value->is_string())
        return fail<QString>();
    // get_ref throws on any other type, so the is_string() check has to come first.
    return QString::fromStdString(value->get_ref<const std::string&>());
}

std::optional<QString> Reader::optionalString(const char* key)
{
    const nlohmann::json* value = optional(key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        return fail<std::optional<QString>>();
    return QString::fromStdString(value->get_ref<const std::string&>());
}

qint64 Reader::integer(const char* key)
{
    const nlohmann::json* value = required(key);
    const auto n = value ? enginejson::integer(*value) : std::nullopt;
    if (!n)
        return fail<qint64>();
    return *n;
}

std::optional<qint64> Reader::optionalInteger(const char* key)
{
    const nlohmann::json* value = optional(key);
    if (!value)
        return std::nullopt;
    const auto n = enginejson::integer(*value);
    if (!n)
        return fail<std::optional<qint64>>();
    return n;
}

double Reader::number(const char* key)
{
    const nlohmann::json* value = required(key);
    double d = 0;
    if (!value || !readJson(*value, d))
        return fail<double>();
    return d;
}

bool Reader::boolean(const char* key)
{
    const nlohmann::json* value = required(key);
    if (!value || !value->is_boolean())
        return fail<bool>();
    return value->get<bool>();
}

std::optional<bool> Reader::optionalBoolean(const char* key)
{
    const nlohmann::json* value = optional(key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        return fail<std::optional<bool>>();
    return value->get<bool>();
}

QStringList Reader::strings(const char* key)
{
    const nlohmann::json* value = required(key);
    if (!value || !value->is_array())
        return fail<QStringList>();
    QStringList result;
    result.reserve(qsizetype(value->size()));
    for (const auto& element : *value) {
        // One bad element drops those already read: ["a", 1] gives an empty list and a failed
        // reader.
        if (!element.is_string())
            return fail<QStringList>();
        result.append(QString::fromStdString(element.get_ref<const std::string&>()));
    }
    return result;
}

bool sameText(const QString& a, const QString& b)
{
    if (a == b)
        return true;
    // Reached only when the code units differ: é as U+00E9 and as e plus U+0301 become equal once
    // both are composed.
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

} // namespace ovelix::enginejson
