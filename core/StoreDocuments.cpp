#include "core/StoreDocuments.h"

#include "core/AtomicFile.h"
#include "core/Saturating.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace ovelix {

namespace {

bool isValidUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

// The picked rules in file order: the non-empty lines. A line break written
// by another tool as carriage return and line feed counts as one line break.
std::vector<std::string> pickedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The lines of a file that is not valid UTF-8 as a whole, less those that
// are not valid UTF-8 themselves; every kept line ends with a line feed.
std::string validLines(const std::string& text)
{
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && isValidUtf8(line))
            kept += line + '\n';
        start = end + 1;
    }
    return kept;
}

std::int64_t clampActivity(std::int64_t count)
{
    return std::clamp<std::int64_t>(count, 0, StoreDocuments::kMaxActivityPerRecord);
}

} // namespace

StoreDocuments::StoreDocuments(Store store, const Clock& clock)
    : m_store(std::move(store))
    , m_clock(clock)
{
}

UpdateStatus StoreDocuments::loadStatus() const
{
    return m_store.load(kStatusFile, UpdateStatus::decode, UpdateStatus::empty());
}

void StoreDocuments::saveStatus(const UpdateStatus& status) const
{
    m_store.save(status.encode(), kStatusFile);
}

std::optional<WebExtensionConfig> StoreDocuments::loadWebExtensionConfig() const
{
    const auto json = m_store.loadJson(kWebExtensionConfigFile);
    if (!json)
        return std::nullopt;
    return WebExtensionConfig::decode(*json);
}

void StoreDocuments::saveWebExtensionConfig(const WebExtensionConfig& config) const
{
    m_store.save(config.encode(), kWebExtensionConfigFile);
}

ActivityStats StoreDocuments::loadStats() const
{
    return m_store.load(kStatsFile, ActivityStats::decode, ActivityStats::startingAt(m_clock.now()));
}

void StoreDocuments::recordActivity(std::int64_t videoAdsRemoved, std::int64_t linksCleaned) const
{
    ActivityStats stats = loadStats();
    stats.videoAdsRemoved = saturatingAdd(stats.videoAdsRemoved, clampActivity(videoAdsRemoved));
    stats.linksCleaned = saturatingAdd(stats.linksCleaned, clampActivity(linksCleaned));
    m_store.save(stats.encode(), kStatsFile);
}

void StoreDocuments::resetStats() const
{
    m_store.save(ActivityStats::startingAt(m_clock.now()).encode(), kStatsFile);
}

WebExtensionStatus StoreDocuments::loadWebExtensionStatus() const
{
    return m_store.load(kWebExtensionStatusFile, WebExtensionStatus::decode, WebExtensionStatus{});
}

void StoreDocuments::markWebExtensionSeen(std::optional<bool> allWebsites) const
{
    WebExtensionStatus status = loadWebExtensionStatus();
    status.lastSeen = m_clock.now();
    if (allWebsites)
        status.allWebsites = allWebsites;
    m_store.save(status.encode(), kWebExtensionStatusFile);
}

void StoreDocuments::clearAllWebsites() const
{
    WebExtensionStatus status = loadWebExtensionStatus();
    status.allWebsites = false;
    m_store.save(status.encode(), kWebExtensionStatusFile);
}

std::string StoreDocuments::readPickedRules() const
{
    auto text = AtomicFile::read(pickedRulesPath());
    if (!text || !isValidUtf8(*text))
        return {};
    return std::move(*text);
}

std::string StoreDocuments::pickedRulesToKeep() const
{
    auto text = AtomicFile::read(pickedRulesPath());
    if (!text)
        return {};
    if (isValidUtf8(*text))
        return std::move(*text);
    // One damaged line must not cost every other picked rule: the file as it
    // was goes aside, and its readable lines stay.
    AtomicFile::write(m_store.directory() / (std::string(kPickedRulesFile) + Store::kUnreadableSuffix), *text);
    return validLines(*text);
}

void StoreDocuments::addPickedRule(std::string rule) const
{
    // One rule is one line, and this system writes no carriage returns.
    std::replace(rule.begin(), rule.end(), '\n', ' ');
    std::replace(rule.begin(), rule.end(), '\r', ' ');
    std::string text = pickedRulesToKeep();
    const auto lines = pickedLines(text);
    if (std::find(lines.begin(), lines.end(), rule) != lines.end())
        return;
    // A last line that another tool left unended would otherwise run into the
    // new rule and change both.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    text += rule;
    text += '\n';
    AtomicFile::write(pickedRulesPath(), text);
}

bool StoreDocuments::removePickedRules(AppSettings& settings) const
{
    const auto picked = pickedLines(pickedRulesToKeep());
    if (picked.empty())
        return false;

    // Split keeping empty pieces, so the old text is rebuilt exactly.
    std::vector<std::string> lines;
    if (!settings.userRules.empty()) {
        std::size_t start = 0;
        while (true) {
            const std::size_t end = settings.userRules.find('\n', start);
            if (end == std::string::npos) {
                lines.push_back(settings.userRules.substr(start));
                break;
            }
            lines.push_back(settings.userRules.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const std::string& rule : picked) {
        if (std::find(lines.begin(), lines.end(), rule) == lines.end())
            lines.push_back(rule);
    }
    std::string rules;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            rules += '\n';
        rules += lines[i];
    }
    settings.userRules = std::move(rules);
    AtomicFile::remove(pickedRulesPath());
    return true;
}

} // namespace ovelix
