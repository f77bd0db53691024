#pragma once

#include "app/engine/CertificateTrust.h"
#include "core/UserDefaults.h"
#include "platform/adminprompt/Interface.h"
#include "platform/certtrust/Interface.h"
#include "platform/dynamicstore/Interface.h"
#include "platform/networksetup/Interface.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace ovelix {

// Routes the machine's traffic to the engine through the automatic proxy
// setting of every enabled network service, restores what each service used
// before, and answers whether the switch is in force; it also holds the trust
// in the engine's certificate authority.
//
// It keeps no state of its own: what it remembers lives in the user-defaults
// entry "previousAutoProxy" (service name -> automatic proxy address in force
// before the first switch, "" for off), which outlives the process so that a
// switch left behind by a crash is still undone.
//
// Every operation is synchronous. enable() and disable() run on the main
// thread and block it for each tool run and for the whole administrator
// prompt; isActive() and bypassingService() may run on another thread at the
// same time: they start their own processes and never touch user defaults.
class SystemProxy {
public:
    // The one error of switching; `message` is shown to the user as is.
    struct Failure {
        QString message;
        QString description() const { return message; }
        bool operator==(const Failure&) const = default;
    };

    // Arguments for the network-setup tool, without the tool's path.
    using Command = QStringList;

    struct Services {
        NetworkSetupRunner& tool;
        AdminPrompt& adminPrompt;
        UserDefaults& defaults;
        DynamicStore& dynamicStore;
        CertificateTrustStore& trustStore;
        // The browser and mail profiles' own databases; none: not looked at.
        ProfileCertificateStores* profileStores = nullptr;
    };

    static inline const std::string previousAutoProxyKey = "previousAutoProxy";

    explicit SystemProxy(Services services);
    ~SystemProxy();

    // The machine's own services: the tool at Contents/Helpers/networksetup of
    // the running bundle, pkexec, the kernel's routes with NetworkManager and
    // GNOME, the user's NSS database and their Firefox and Thunderbird
    // profiles.
    static std::unique_ptr<SystemProxy> forThisMachine(UserDefaults& defaults);

    NetworkSetupRun runNetworkSetup(const QStringList& arguments) const;
    QStringList networkServices() const;
    std::optional<QString> autoProxyURL(const QString& service) const;
    [[nodiscard]] std::optional<Failure> runPrivileged(const QList<Command>& commands) const;
    [[nodiscard]] std::optional<Failure> enable(const QString& pacURL) const;
    [[nodiscard]] std::optional<Failure> disable(const QString& pacURL) const;
    bool isActive(const QString& pacURL) const;
    std::optional<QString> bypassingService(const QString& pacURL) const;
    // False when the desktop the user is in has no proxy setting that can be
    // switched, so that no switch of this namespace reaches its programs;
    // true also when the network state cannot be read.
    bool desktopHasSwitchableProxy() const;

    std::optional<Certificate> loadCertificate(const QString& path) const;
    bool isCertificateTrusted(const QString& path) const;
    std::optional<QString> trustCertificate(const QString& path) const;
    std::optional<QString> removeCertificateTrust(const QString& path) const;
    // The same authority in every browser and mail profile found now (one
    // tool run per profile, so never on the main thread): added trusted, or
    // taken out again. They return the profiles that could not be changed;
    // a file that does not load changes nothing.
    QStringList trustCertificateInProfiles(const QString& path) const;
    QStringList removeCertificateTrustFromProfiles(const QString& path) const;

private:
    struct Owned;
    SystemProxy(Services services, std::unique_ptr<Owned> owned);

    UserDefaults::StringMap previousAutoProxy() const;

    std::unique_ptr<Owned> m_owned;
    Services m_services;
    CertificateTrust m_certificates;
};

} // namespace ovelix
