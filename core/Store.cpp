/*
 * Maps file names and ids to paths below one folder and moves documents between memory and disk.
 * Settings go down through saveSettings, save and saveBytes to the writer, and come back through
 * AtomicFile::read, parseJson and AppSettings::decode. The copy loadSettings sets aside goes
 * straight to AtomicFile::write, so an injected writer does not see it.
 */
#include "core/Store.h"

#include "core/AtomicFile.h"

#include <system_error>

namespace ovelix {

Store::Store(std::filesystem::path directory, AtomicFile::Writer writer)
    : m_directory(std::move(directory))
    , m_writer(writer ? std::move(writer) : [](const std::filesystem::path& file, std::string_view bytes) {
        // An injected writer receives only the path and the bytes, so the private file mode
        // applies to this default alone.
        return AtomicFile::replace(file, bytes, AtomicFile::kPrivateFile);
    })
{
    // The allowlist, the rules and the history are no one else's to read.
    if (AtomicFile::makePrivateFolder(m_directory))
        AtomicFile::makePrivateFolder(listsDirectory());
}

Store Store::forBundle(const std::optional<Json>& appGroupValue,
                       const std::function<std::optional<std::filesystem::path>(const std::string&)>& groupContainer,
                       const std::filesystem::path& applicationSupport)
{
    if (appGroupValue && appGroupValue->is_string()) {
        const auto& group = appGroupValue->get_ref<const std::string&>();
        // The lookup is tested before it is called, because calling an empty std::function throws.
        if (!group.empty() && groupContainer) {
            if (auto container = groupContainer(group))
                return Store(*container / "Ovelix");
        }
    }
    return Store(applicationSupport / "Ovelix");
}

std::optional<std::filesystem::path> Store::listFileURL(std::string_view id) const
{
    // The length 3 is passed explicitly, as the view would otherwise end before the NUL and leave
    // it out of the search. "../x" is refused for its slash, while "a..b" gives "a..b.txt".
    if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::nullopt;
    return listsDirectory() / (std::string(id) + ".txt");
}

std::filesystem::path Store::blockerFileURL(BlockerSlot slot) const
{
    return m_directory / ("blocker-" + std::string(rawValue(slot)) + ".json");
}

bool Store::save(const Json& document, const std::string& fileName, std::string* reason) const
{
    const auto bytes = writeJsonSorted(document, SlashStyle::Escaped);
    // A failed encoding returns before the writer runs, so `reason` keeps what the caller had in
    // it.
    if (!bytes)
        return false;
    return saveBytes(fileName, *bytes, reason);
}

bool Store::saveBytes(const std::string& fileName, std::string_view bytes, std::string* reason) const
{
    // The writer's result holds a text on failure and nothing on success, hence the negation
    // below.
    const auto failure = m_writer(m_directory / fileName, bytes);
    if (failure && reason)
        *reason = *failure;
    return !failure;
}

std::optional<Json> Store::loadJson(const std::string& fileName) const
{
    const auto bytes = AtomicFile::read(m_directory / fileName);
    if (!bytes)
        return std::nullopt;
    return parseJson(*bytes);
}

AppSettings Store::loadSettings() const
{
    const auto path = m_directory / kSettingsFile;
    // One written before its files were kept private.
    AtomicFile::makePrivate(path);
    const auto bytes = AtomicFile::read(path);
    // An empty file has nothing to keep; returning here also spares an earlier set-aside copy from
    // being replaced by it.
    if (!bytes || bytes->empty())
        return AppSettings::defaults();
    if (const auto json = parseJson(*bytes)) {
        if (auto settings = AppSettings::decode(*json))
            return std::move(*settings);
    }
    // Keep the user's allowlist and rules aside before defaults overwrite them.
    AtomicFile::write(m_directory / (std::string(kSettingsFile) + kUnreadableSuffix), *bytes, AtomicFile::kPrivateFile);
    return AppSettings::defaults();
}

bool Store::saveSettings(const AppSettings& settings, std::string* reason) const
{
    return save(settings.encode(), kSettingsFile, reason);
}

} // namespace ovelix
