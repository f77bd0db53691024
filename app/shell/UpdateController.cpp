#include "app/shell/UpdateController.h"

#include "app/shell/UpdaterDelegate.h"
#include "platform/bundle/Bundle.h"
#include "platform/updater/linux/FeedUpdaterFramework.h"

namespace ovelix {

namespace {

// A text value, or none for a missing key or one of another type.
std::optional<QString> text(const UpdateController::InfoLookup& info, std::string_view key)
{
    if (!info)
        return std::nullopt;
    const std::optional<nlohmann::json> value = info(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

// Only spaces and tabs: a line break in a key is left for the updater to refuse.
QString trimSpacesAndTabs(const QString& value)
{
    qsizetype begin = 0;
    qsizetype end = value.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(value.at(begin)))
        ++begin;
    while (end > begin && blank(value.at(end - 1)))
        --end;
    return value.mid(begin, end - begin);
}

} // namespace

UpdateController::InfoLookup UpdateController::infoOf(const Bundle& bundle)
{
    return [&bundle](std::string_view key) { return bundle.value(key); };
}

std::unique_ptr<UpdaterFramework> UpdateController::systemFramework(const InfoLookup& info, UserDefaults& defaults,
                                                                    Scheduler& scheduler, const Clock& clock)
{
    FeedUpdaterFramework::Configuration configuration{
        trimSpacesAndTabs(text(info, kFeedURLKey).value_or(QString())),
        trimSpacesAndTabs(text(info, kPublicKeyKey).value_or(QString())),
        text(info, "CFBundleVersion").value_or(QString()),
    };
    return std::make_unique<FeedUpdaterFramework>(std::move(configuration), defaults, scheduler, clock);
}

UpdateController::UpdateController(const InfoLookup& info, UpdaterFramework& framework, const Clock& clock,
                                   QObject* parent)
    : QObject(parent)
    , m_clock(clock)
{
    const QString feed = trimSpacesAndTabs(text(info, kFeedURLKey).value_or(QString()));
    const QString key = trimSpacesAndTabs(text(info, kPublicKeyKey).value_or(QString()));
    m_isConfigured = !feed.isEmpty() && !key.isEmpty();

    const QString unknown = QStringLiteral("?");
    m_currentVersion = text(info, "CFBundleShortVersionString").value_or(unknown) + QStringLiteral(" (")
        + text(info, "CFBundleVersion").value_or(unknown) + QStringLiteral(")");

    if (!m_isConfigured)
        return;
    m_delegate = std::make_shared<UpdaterDelegate>(this);
    m_controller = framework.createStandardUpdaterController(true, m_delegate, m_delegate);
    setChecksAutomatically(m_controller->automaticallyChecksForUpdates());
    setDownloadsAutomatically(m_controller->automaticallyDownloadsUpdates());
    setLastChecked(m_controller->lastUpdateCheckDate());
}

UpdateController::~UpdateController() = default;

void UpdateController::setChecksAutomatically(bool on)
{
    const bool changed = on != m_checksAutomatically;
    m_checksAutomatically = on;
    if (changed)
        emit checksAutomaticallyChanged();
    if (m_controller)
        m_controller->setAutomaticallyChecksForUpdates(m_checksAutomatically);
}

void UpdateController::setDownloadsAutomatically(bool on)
{
    const bool changed = on != m_downloadsAutomatically;
    m_downloadsAutomatically = on;
    if (changed)
        emit downloadsAutomaticallyChanged();
    if (m_controller)
        m_controller->setAutomaticallyDownloadsUpdates(m_downloadsAutomatically);
}

void UpdateController::installOrCheck()
{
    if (m_installNowBlock) {
        // Cleared first: the action may end the application.
        const auto action = std::move(m_installNowBlock);
        m_installNowBlock = nullptr;
        action();
        return;
    }
    checkForUpdates();
}

void UpdateController::checkForUpdates()
{
    emit activationRequested();
    if (m_controller)
        m_controller->checkForUpdates();
}

void UpdateController::setAvailableVersion(std::optional<QString> version)
{
    if (version == m_availableVersion)
        return;
    m_availableVersion = std::move(version);
    emit availableVersionChanged();
}

void UpdateController::setLastCheckFoundNothing(bool value)
{
    if (value == m_lastCheckFoundNothing)
        return;
    m_lastCheckFoundNothing = value;
    emit lastCheckFoundNothingChanged();
}

void UpdateController::setReadyVersion(std::optional<QString> version)
{
    if (version == m_readyVersion)
        return;
    m_readyVersion = std::move(version);
    emit readyVersionChanged();
}

void UpdateController::setLastChecked(std::optional<Date> date)
{
    if (date == m_lastChecked)
        return;
    m_lastChecked = date;
    emit lastCheckedChanged();
}

void UpdateController::noteCheckFinished()
{
    std::optional<Date> date = m_controller ? m_controller->lastUpdateCheckDate() : std::nullopt;
    setLastChecked(date ? *date : m_clock.now());
}

} // namespace ovelix
