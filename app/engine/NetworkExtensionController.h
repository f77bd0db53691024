#pragma once

#include "platform/systemextensions/Interface.h"
#include "platform/transparentproxy/Interface.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ovelix {

class Bundle;
class RequestDelegate;
class SettingsLinkOpener;

// The transparent-proxy extension's lifecycle as the user sees it: whether it
// is installed, approved and connected, whether something is under way, and
// the last failure. It installs, replaces and removes the extension through the
// system-extension service, saves and starts the transparent proxy that runs
// it, and follows the tunnel's status. Main thread only; every answer from the
// platform reaches it through a task on the main thread, and an answer for a
// controller that is gone does nothing.
class NetworkExtensionController final : public QObject {
    Q_OBJECT
public:
    enum class Installation { unknown, notInstalled, awaitingApproval, installed };
    Q_ENUM(Installation)

    // System Settings' network-extension page, and the Login Items &
    // Extensions page tried when the first does not open.
    static constexpr const char* kNetworkExtensionSettingsLink =
        "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
        "com.apple.system_extension.network_extension.extension-point";
    static constexpr const char* kLoginItemsSettingsLink =
        "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
    static constexpr const char* kConfigurationName = "Ovelix";
    static constexpr const char* kEnginePortKey = "enginePort";

    // Every reference must outlive the controller.
    NetworkExtensionController(const Bundle& applicationBundle, SystemExtensionManager& extensions,
                               TransparentProxyPreferences& preferences, SettingsLinkOpener& links,
                               QObject* parent = nullptr);
    ~NetworkExtensionController() override;

    Installation installation() const { return m_installation; }
    bool isConnected() const { return m_isConnected; }
    bool isBusy() const { return m_isBusy; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    // The saved transparent-proxy configuration found or written last; the
    // model stops capture through its stopTunnel().
    const std::shared_ptr<TransparentProxyManager>& manager() const { return m_manager; }

    // The application's identifier followed by ".Proxy".
    std::string extensionIdentifier() const;
    // "short (build)" of the extension inside the application bundle; none
    // when it or its "CFBundleVersion" is missing.
    std::optional<std::string> includedExtensionVersion() const;

    // Asks the service to install (or update) the extension.
    void activate();
    // Stops a running tunnel and asks the service to remove the extension.
    void deactivate();
    // Opens the settings page where the user approves the extension.
    void openApprovalSettings();
    // Saves the configuration with the engine's proxy port, keeps it and
    // starts its tunnel. `done` runs on the main thread when the attempt has
    // ended (not when the controller went away first).
    void connect(int port, std::function<void()> done = {});
    // Finds this extension's saved configuration, follows its status, then
    // asks for the extension's properties. `done` as for connect.
    void refresh(std::function<void()> done = {});
    // isConnected and isBusy from the held configuration's tunnel status.
    void refreshStatus();

signals:
    void installationChanged();
    void isConnectedChanged();
    void isBusyChanged();
    void lastErrorChanged();

private:
    friend class RequestDelegate;

    // The delegate answers.
    void approvalNeeded();
    void requestFinished(bool removed);
    void requestFailed(const SystemExtensionError& error);
    void applyProperties(bool enabled, bool awaiting, const std::optional<std::string>& version);
    void propertiesRequestFailed();

    void submit(SystemExtensionRequest::Kind kind);
    std::shared_ptr<RequestDelegate>& delegateFor(SystemExtensionRequest::Kind kind);
    void failConnect(const QString& message, const std::function<void()>& done);

    void setInstallation(Installation value);
    void setConnected(bool value);
    void setBusy(bool value);
    void setLastError(std::optional<QString> value);

    const Bundle& m_bundle;
    SystemExtensionManager& m_extensions;
    TransparentProxyPreferences& m_preferences;
    SettingsLinkOpener& m_links;

    Installation m_installation = Installation::unknown;
    bool m_isConnected = false;
    bool m_isBusy = false;
    std::optional<QString> m_lastError;
    std::shared_ptr<TransparentProxyManager> m_manager;
    std::shared_ptr<RequestDelegate> m_activationDelegate;
    std::shared_ptr<RequestDelegate> m_deactivationDelegate;
    std::shared_ptr<RequestDelegate> m_propertiesDelegate;
    bool m_replacementRequested = false;
};

} // namespace ovelix
