#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace ovelix {

// What the application model needs of the system proxy switch and of
// certificate trust. Switching and trust run on the main thread and may show
// the administrator prompt; the probe runs off it and hands its pair back on
// the main thread.
class CaptureControl {
public:
    virtual ~CaptureControl() = default;

    // A failure's message, none on success.
    virtual std::optional<QString> enable(const QString& pacURL) = 0;
    virtual std::optional<QString> disable(const QString& pacURL) = 0;
    virtual bool isActive(const QString& pacURL) = 0;
    virtual std::optional<QString> bypassingService(const QString& pacURL) = 0;

    // What the proxy probe measures.
    struct ProxyProbe {
        bool active = false;                 // the switch is in force
        std::optional<QString> bypassedBy;   // when active
        bool desktopUnswitchable = false;    // when active: the desktop has no setting it reaches
        bool noNetworkService = false;       // when not active: there is no network service to point
        bool operator==(const ProxyProbe&) const = default;
    };
    // Whether the desktop the user is in has a proxy setting the switch reaches.
    virtual bool desktopHasSwitchableProxy() { return true; }
    // Whether there is any network service (connection) for the switch to
    // point at; offline there is none.
    virtual bool hasNetworkService() { return true; }

    // Measures the probe away from the main thread; `done` runs on the main
    // thread unless the receiver is gone.
    virtual void probe(const QString& pacURL, std::function<void(ProxyProbe)> done) = 0;

    virtual bool isCertificateTrusted(const QString& path) = 0;
    // The trust check of the poll, away from the main thread; `done` runs on
    // the main thread unless the receiver is gone. By default it answers at
    // once from isCertificateTrusted().
    virtual void checkCertificateTrust(const QString& path, std::function<void(bool)> done)
    {
        done(isCertificateTrusted(path));
    }
    // Trust in the user's store, answered at once; the browser and mail
    // profiles follow away from the main thread.
    virtual std::optional<QString> trustCertificate(const QString& path) = 0;
    virtual std::optional<QString> removeCertificateTrust(const QString& path) = 0;
    // Gives the profiles made since the last trust the authority too, away
    // from the main thread; nothing is reported back.
    virtual void trustCertificateInProfiles(const QString& path) { (void)path; }
};

} // namespace ovelix
