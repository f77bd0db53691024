/*
 * Drives the installation and the tunnel of the transparent-proxy extension and turns the
 * platform's answers into four observable values. Installation requests are answered through a
 * RequestDelegate, while connect() saves, reloads and starts a configuration in a chain of
 * callbacks. connect() and refresh() set m_manager, the configuration in use, from which
 * refreshStatus() derives the connected flag and the end of busy. A finished request leads to a
 * refresh, which asks for the extension's properties, and these may start one replacement of the
 * installed extension.
 */
#include "app/engine/NetworkExtensionController.h"

#include "app/engine/RequestDelegate.h"
#include "platform/bundle/Bundle.h"
#include "platform/settingslinks/Interface.h"

#include <QMetaObject>
#include <QPointer>

#include <system_error>

namespace ovelix {

NetworkExtensionController::NetworkExtensionController(const Bundle& applicationBundle,
                                                       SystemExtensionManager& extensions,
                                                       TransparentProxyPreferences& preferences,
                                                       SettingsLinkOpener& links, QObject* parent)
    : QObject(parent)
    , m_bundle(applicationBundle)
    , m_extensions(extensions)
    , m_preferences(preferences)
    , m_links(links)
{
    // Every status change, of any configuration, runs the status rule in a
    // later task; the connection ends with this object.
    QObject::connect(&m_preferences, &TransparentProxyPreferences::statusDidChange, this,
                     &NetworkExtensionController::refreshStatus, Qt::QueuedConnection);
}

NetworkExtensionController::~NetworkExtensionController() = default;

std::string NetworkExtensionController::extensionIdentifier() const
{
    // refresh() finds the saved configuration by this text too, so after a change to it
    // configurations saved earlier would no longer match. Without a bundle identifier it is just
    // ".Proxy".
    return m_bundle.identifier().value_or("") + ".Proxy";
}

std::optional<std::string> NetworkExtensionController::includedExtensionVersion() const
{
    const auto folder = m_bundle.systemExtensionPath(extensionIdentifier() + ".systemextension");
    std::error_code ec;
    // The error_code overloads report a path that cannot be examined as false instead of throwing.
    if (!std::filesystem::is_directory(folder, ec) || !std::filesystem::is_regular_file(folder / "Info.json", ec))
        return std::nullopt;
    const Bundle included(folder);
    const auto build = included.buildVersion();
    if (!build)
        return std::nullopt;
    // For example "1.4 (52)", or " (52)" without a short version; applyProperties() compares this
    // text as a whole.
    return included.shortVersion().value_or("") + " (" + *build + ")";
}

// Installation

void NetworkExtensionController::activate()
{
    setLastError(std::nullopt);
    setBusy(true);
    submit(SystemExtensionRequest::Kind::activation);
}

void NetworkExtensionController::deactivate()
{
    setLastError(std::nullopt);
    setBusy(true);
    // The saved configuration stays; only its tunnel stops.
    if (m_manager)
        m_manager->stopTunnel();
    submit(SystemExtensionRequest::Kind::deactivation);
}

void NetworkExtensionController::openApprovalSettings()
{
    if (m_links.open(QString::fromLatin1(kNetworkExtensionSettingsLink)))
        return;
    m_links.open(QString::fromLatin1(kLoginItemsSettingsLink));
}

// Creates a delegate on first use and keeps it for later requests of the same kind, so there is at
// most one per kind. Any kind other than activation and deactivation gets the properties delegate.
std::shared_ptr<RequestDelegate>& NetworkExtensionController::delegateFor(SystemExtensionRequest::Kind kind)
{
    auto& delegate = kind == SystemExtensionRequest::Kind::activation     ? m_activationDelegate
                     : kind == SystemExtensionRequest::Kind::deactivation ? m_deactivationDelegate
                                                                          : m_propertiesDelegate;
    if (!delegate)
        delegate = std::make_shared<RequestDelegate>(this, kind);
    return delegate;
}

void NetworkExtensionController::submit(SystemExtensionRequest::Kind kind)
{
    m_extensions.submitRequest(SystemExtensionRequest{kind, extensionIdentifier(), delegateFor(kind)});
}

void NetworkExtensionController::approvalNeeded()
{
    setInstallation(Installation::awaitingApproval);
    setBusy(false);
}

void NetworkExtensionController::requestFinished(bool removed)
{
    setBusy(false);
    setInstallation(removed ? Installation::notInstalled : Installation::installed);
    // Queued so that the refresh runs in a later task than this answer; with this object as
    // context, it is dropped if the controller is destroyed first.
    QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
}

void NetworkExtensionController::requestFailed(const SystemExtensionError& error)
{
    setBusy(false);
    // A code has meaning only together with its domain, so both are compared; every other error
    // shows its own description. The installation value is left as it was.
    if (error.domain == kSystemExtensionErrorDomain
        && error.code == SystemExtensionErrorCode::unsupportedParentBundleLocation) {
        setLastError(QStringLiteral(
            "This copy of Ovelix is in a folder the daemon cannot be installed from; move it and try again."));
    } else if (error.domain == kSystemExtensionErrorDomain
               && error.code == SystemExtensionErrorCode::extensionNotFound) {
        setLastError(QStringLiteral("This copy of Ovelix was built without the transparent-proxy daemon."));
    } else {
        setLastError(error.localizedDescription);
    }
}

void NetworkExtensionController::propertiesRequestFailed()
{
    setInstallation(Installation::notInstalled);
}

void NetworkExtensionController::applyProperties(bool enabled, bool awaiting, const std::optional<std::string>& version)
{
    // Awaiting approval wins over enabled when both are set.
    setInstallation(awaiting ? Installation::awaitingApproval
                    : enabled ? Installation::installed
                              : Installation::notInstalled);
    if (!enabled || m_replacementRequested || !version)
        return;
    const auto included = includedExtensionVersion();
    // Any difference counts, so an included "1.4 (52)" also replaces an installed "1.4 (53)". A
    // finished activation refreshes and asks for the properties again, so without
    // m_replacementRequested a version that keeps differing would be activated over and over.
    if (included && *included != *version) {
        // Once per run, whatever comes of it.
        m_replacementRequested = true;
        activate();
    }
}

// Transparent proxy

void NetworkExtensionController::connect(int port, std::function<void()> done)
{
    setLastError(std::nullopt);
    setBusy(true);
    std::shared_ptr<TransparentProxyManager> target = m_manager ? m_manager : m_preferences.makeManager();
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = extensionIdentifier();
    protocol.serverAddress = kConfigurationName;
    // Port 8080 becomes the object {"enginePort": 8080}.
    protocol.providerConfiguration = nlohmann::json{{kEnginePortKey, port}};
    // The whole configuration is written every time, so the saved port always
    // follows the current setting.
    target->setProtocolConfiguration(std::move(protocol));
    target->setLocalizedDescription(QString::fromLatin1(kConfigurationName));
    target->setEnabled(true);

    // The callbacks may run after the controller is gone, so each checks this pointer first. They
    // also share ownership of target, which m_manager may not hold yet.
    QPointer<NetworkExtensionController> self(this);
    target->saveToPreferences([self, target, done](std::optional<QString> saveError) {
        if (!self)
            return;
        if (saveError) {
            self->failConnect(*saveError, done);
            return;
        }
        // The saved configuration is loaded again before the start; a failed save or load leaves
        // m_manager unchanged.
        target->loadFromPreferences([self, target, done](std::optional<QString> loadError) {
            if (!self)
                return;
            if (loadError) {
                self->failConnect(*loadError, done);
                return;
            }
            // Held before the start, so that even after a failed start the status rule and
            // deactivate() work on this configuration.
            self->m_manager = target;
            if (auto startError = target->startTunnel()) {
                self->failConnect(*startError, done);
                return;
            }
            // Busy until the status rule sees the tunnel settle.
            self->refreshStatus();
            if (done)
                done();
        });
    });
}

// Ends a failed attempt at any of its three steps. The connected flag follows the configuration
// still held, for instance an earlier one after a failed save. done carries no result, so a caller
// that needs the outcome reads lastError().
void NetworkExtensionController::failConnect(const QString& message, const std::function<void()>& done)
{
    setLastError(message);
    setBusy(false);
    refreshStatus();
    if (done)
        done();
}

void NetworkExtensionController::refresh(std::function<void()> done)
{
    QPointer<NetworkExtensionController> self(this);
    m_preferences.loadAllFromPreferences(
        [self, done](std::vector<std::shared_ptr<TransparentProxyManager>> managers, std::optional<QString> error) {
            if (!self)
                return;
            // A failed load is the same as nothing saved, and not shown.
            if (error)
                managers.clear();
            const std::string identifier = self->extensionIdentifier();
            std::shared_ptr<TransparentProxyManager> found;
            for (const auto& manager : managers) {
                const auto protocol = manager ? manager->protocolConfiguration() : std::nullopt;
                if (protocol && protocol->providerBundleIdentifier == identifier) {
                    found = manager;
                    break;
                }
            }
            // The first match wins; with no match this becomes null, and refreshStatus() then
            // reports not connected.
            self->m_manager = std::move(found);
            self->refreshStatus();
            self->submit(SystemExtensionRequest::Kind::properties);
            // Does not wait for the properties answer, so installation() may still change
            // afterwards.
            if (done)
                done();
        });
}

void NetworkExtensionController::refreshStatus()
{
    // Busy is left alone here, because an activation can be under way with no configuration saved.
    if (!m_manager) {
        setConnected(false);
        return;
    }
    const TunnelStatus status = m_manager->connectionStatus();
    setConnected(status == TunnelStatus::connected);
    // A status other than these two, such as one between them, leaves busy as it is.
    if (status == TunnelStatus::connected || status == TunnelStatus::disconnected)
        setBusy(false);
}

// Observable state

void NetworkExtensionController::setInstallation(Installation value)
{
    // This setter and the three below store before they emit, so a slot reads the new value, and
    // they stay silent when nothing changes.
    if (m_installation == value)
        return;
    m_installation = value;
    emit installationChanged();
}

void NetworkExtensionController::setConnected(bool value)
{
    if (m_isConnected == value)
        return;
    m_isConnected = value;
    emit isConnectedChanged();
}

void NetworkExtensionController::setBusy(bool value)
{
    if (m_isBusy == value)
        return;
    m_isBusy = value;
    emit isBusyChanged();
}

void NetworkExtensionController::setLastError(std::optional<QString> value)
{
    if (m_lastError == value)
        return;
    m_lastError = std::move(value);
    emit lastErrorChanged();
}

} // namespace ovelix
