#pragma once

#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <QtGlobal>
#include <optional>

namespace ovelix::enginejson {

// Reading and comparing the engine's documents. These documents have no
// defaults: a required key that is missing, null or of the wrong type fails the
// whole document, and so does an optional key whose value has the wrong type.
// Unknown keys are ignored so the engine may send more than we read.

// Parses bytes as JSON without exceptions; nullopt when they are not JSON.
std::optional<nlohmann::json> parse(QByteArrayView bytes);

// An integral JSON number that fits 64 bits (5 and 5.0 are integers, 5.5 is not).
std::optional<qint64> integer(const nlohmann::json& value);

// Reads the fields of one JSON object. The first failure sticks: later reads
// return placeholders and ok() stays false, so a decoder reads every field in
// a row and checks once at the end.
class Reader {
public:
    explicit Reader(const nlohmann::json& object);

    bool ok() const { return m_ok; }

    QString string(const char* key);
    std::optional<QString> optionalString(const char* key);
    qint64 integer(const char* key);
    std::optional<qint64> optionalInteger(const char* key);
    double number(const char* key);
    bool boolean(const char* key);
    std::optional<bool> optionalBoolean(const char* key);
    QStringList strings(const char* key);

    // A nested record; `read` takes a Reader over the nested object and returns
    // the record (its own failures mark this reader failed).
    template <class Read>
    auto record(const char* key, Read read) -> decltype(read(std::declval<Reader&>()))
    {
        using T = decltype(read(std::declval<Reader&>()));
        const nlohmann::json* value = required(key);
        if (!value || !value->is_object())
            return fail<T>();
        Reader inner(*value);
        T result = read(inner);
        if (!inner.ok())
            return fail<T>();
        return result;
    }

    template <class Read>
    auto list(const char* key, Read read) -> QList<decltype(read(std::declval<Reader&>()))>
    {
        using T = decltype(read(std::declval<Reader&>()));
        const nlohmann::json* value = required(key);
        if (!value || !value->is_array())
            return fail<QList<T>>();
        QList<T> result;
        result.reserve(qsizetype(value->size()));
        for (const auto& element : *value) {
            Reader inner(element);
            T item = read(inner);
            if (!inner.ok())
                return fail<QList<T>>();
            result.append(std::move(item));
        }
        return result;
    }

    template <class Read>
    auto map(const char* key, Read read) -> QMap<QString, decltype(read(std::declval<Reader&>()))>
    {
        using T = decltype(read(std::declval<Reader&>()));
        const nlohmann::json* value = required(key);
        if (!value || !value->is_object())
            return fail<QMap<QString, T>>();
        QMap<QString, T> result;
        for (const auto& [name, element] : value->items()) {
            Reader inner(element);
            T item = read(inner);
            if (!inner.ok())
                return fail<QMap<QString, T>>();
            result.insert(QString::fromStdString(name), std::move(item));
        }
        return result;
    }

private:
    // The value under `key` when present and not null; a missing or null
    // required key fails the reader.
    const nlohmann::json* required(const char* key);
    const nlohmann::json* optional(const char* key) const;

    template <class T>
    T fail()
    {
        m_ok = false;
        return T{};
    }

    const nlohmann::json* m_object = nullptr;
    bool m_ok = true;
};

// Decodes a whole document: parses, requires an object at the top, reads it.
template <class Read>
auto decode(QByteArrayView bytes, Read read) -> std::optional<decltype(read(std::declval<Reader&>()))>
{
    const auto json = parse(bytes);
    if (!json || !json->is_object())
        return std::nullopt;
    Reader reader(*json);
    auto result = read(reader);
    if (!reader.ok())
        return std::nullopt;
    return result;
}

// Field-by-field equality. Texts compare as Unicode text (canonically
// equivalent spellings are equal), lists in order, maps by key.
bool sameText(const QString& a, const QString& b);

inline bool same(const QString& a, const QString& b) { return sameText(a, b); }
inline bool same(qint64 a, qint64 b) { return a == b; }
inline bool same(double a, double b) { return a == b; }
inline bool same(bool a, bool b) { return a == b; }

template <class T>
bool same(const T& a, const T& b)
{
    return a == b;
}

template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || same(*a, *b);
}

template <class T>
bool same(const QList<T>& a, const QList<T>& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i]))
            return false;
    }
    return true;
}

template <class T>
bool same(const QMap<QString, T>& a, const QMap<QString, T>& b)
{
    if (a.size() != b.size())
        return false;
    for (auto x = a.cbegin(), y = b.cbegin(); x != a.cend(); ++x, ++y) {
        if (!sameText(x.key(), y.key()) || !same(x.value(), y.value()))
            return false;
    }
    return true;
}

} // namespace ovelix::enginejson
