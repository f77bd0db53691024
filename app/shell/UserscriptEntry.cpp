/*
 * Builds, validates, stores and compares userscript entries. A new address goes through
 * isAcceptableAddress before make gives it an id. fromJson checks that the keys are there, not the
 * address, so whoever reads a backup must call isAcceptableAddress as well.
 */
#include "app/shell/UserscriptEntry.h"

#include "core/Text.h"

#include <QString>
#include <QUrl>
#include <QUuid>

namespace ovelix {

UserscriptEntry UserscriptEntry::make(std::string url)
{
    // QUuid writes the hexadecimal digits in lower case: 36 characters.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    return UserscriptEntry{"us-" + uuid.toStdString(), std::move(url), true};
}

bool UserscriptEntry::isAcceptableAddress(std::string_view address)
{
    // QUrl folds the scheme to lower case; the scheme must be "https" as written.
    if (address.substr(0, 6) != "https:")
        return false;
    const QUrl url(QString::fromUtf8(address.data(), qsizetype(address.size())), QUrl::StrictMode);
    // The host test is what rejects "https:foo", which parses as a scheme and a bare path.
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

std::optional<UserscriptEntry> UserscriptEntry::fromJson(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    UserscriptEntry entry;
    JsonRecordReader reader(value);
    reader.required("id", entry.id).required("url", entry.url).required("enabled", entry.enabled);
    if (!reader.ok())
        return std::nullopt;
    return entry;
}

OrderedJson UserscriptEntry::toJson() const
{
    OrderedJson object = OrderedJson::object();
    object["id"] = id;
    object["url"] = url;
    object["enabled"] = enabled;
    return object;
}

bool operator==(const UserscriptEntry& a, const UserscriptEntry& b)
{
    // An "é" stored as one code point equals an "e" followed by a combining accent, so entries
    // that differ only in Unicode form match.
    return a.enabled == b.enabled && text::nfcEquals(a.id, b.id) && text::nfcEquals(a.url, b.url);
}

} // namespace ovelix
