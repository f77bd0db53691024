/*
 * Turns the two settings records into one JSON document and back, and decides which outside
 * documents may be applied. For an import, decodeForImport chains decode, isImportable and the
 * list address filter, and halvonKeepingLocal then merges the result with the settings already in
 * use. One unacceptable userscript refuses the whole backup, while an unacceptable list address
 * only drops that list. No state is kept between calls, and only the check of file addresses looks
 * at the disk.
 */
#include "app/shell/HalvonModelBackup.h"

#include <QFileInfo>
#include <QUrl>

#include <algorithm>

namespace ovelix {

namespace {

// The edition record is written in field order; the backup sorts every level.
Json sortedCopy(const OrderedJson& value)
{
    switch (value.type()) {
    case OrderedJson::value_t::object: {
        Json object = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            object[it.key()] = sortedCopy(it.value());
        return object;
    }
    case OrderedJson::value_t::array: {
        Json array = Json::array();
        for (const OrderedJson& element : value)
            array.push_back(sortedCopy(element));
        return array;
    }
    case OrderedJson::value_t::boolean:
        return value.get<bool>();
    // Signed, unsigned and floating numbers are copied in their own types, so a large 64-bit
    // integer is not rounded by a trip through double.
    case OrderedJson::value_t::number_integer:
        return value.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned:
        return value.get<std::uint64_t>();
    case OrderedJson::value_t::number_float:
        return value.get<double>();
    case OrderedJson::value_t::string:
        return value.get_ref<const std::string&>();
    default:
        return nullptr;
    }
}

} // namespace

std::optional<std::string> HalvonModelBackup::encode() const
{
    Json document = Json::object();
    document["settings"] = settings.encode();
    document["halvon"] = sortedCopy(halvon.toJson());
    return writeJsonPretty(document);
}

std::optional<HalvonModelBackup> HalvonModelBackup::decode(std::string_view data)
{
    const auto document = parseJson(data);
    if (!document)
        return std::nullopt;
    HalvonModelBackup backup;
    JsonRecordReader reader(*document);
    reader.required("settings", backup.settings, AppSettings::decode)
        .required("halvon", backup.halvon, HalvonSettings::fromJson);
    if (!reader.ok())
        return std::nullopt;
    return backup;
}

bool HalvonModelBackup::isImportable() const
{
    // An empty script list passes.
    return std::all_of(halvon.userscripts.begin(), halvon.userscripts.end(),
                       [](const UserscriptEntry& entry) { return UserscriptEntry::isAcceptableAddress(entry.url); });
}

bool HalvonModelBackup::isImportableListAddress(std::string_view address)
{
    // Strict parsing refuses malformed text instead of repairing it. An address without a scheme,
    // such as "example.com/list.txt", counts as relative and is refused too.
    const QUrl url(QString::fromUtf8(address.data(), qsizetype(address.size())), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return false;
    const QString scheme = url.scheme(); // QUrl folds it to lower case
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    if (scheme != QLatin1String("file") || !url.host().isEmpty())
        return false;
    // Links are followed: a link to a device is a device.
    const QFileInfo file(url.toLocalFile());
    // The answer depends on this computer's disk: a list file that exists only where the backup
    // was made is dropped on import.
    return file.isAbsolute() && file.exists() && file.isFile() && file.isReadable();
}

std::optional<HalvonModelBackup> HalvonModelBackup::decodeForImport(std::string_view data)
{
    auto backup = decode(data);
    if (!backup || !backup->isImportable())
        return std::nullopt;
    auto& lists = backup->settings.customLists;
    lists.erase(std::remove_if(lists.begin(), lists.end(),
                               [](const CustomFilterList& list) { return !isImportableListAddress(list.url); }),
                lists.end());
    return backup;
}

HalvonSettings HalvonModelBackup::halvonKeepingLocal(const HalvonSettings& current) const
{
    // Starting from the backup's copy means a field not named below is taken from the backup, so a
    // new setting tied to one computer has to be added here.
    HalvonSettings result = halvon;
    result.useNetworkExtension = current.useNetworkExtension;
    result.proxyPort = current.proxyPort;
    return result;
}

} // namespace ovelix
