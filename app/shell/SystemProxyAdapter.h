#pragma once

#include "app/engine/SystemProxy.h"
#include "app/shell/CaptureControl.h"

#include <QObject>
#include <QThreadPool>

#include <memory>

namespace ovelix {

// The system proxy switch and certificate trust as the application model
// sees them. The probe and the poll's trust check run on a pool thread with its own reference to the
// switch and its address as a value; its answer hops back to the main
// thread and is dropped when the adapter is gone.
class SystemProxyAdapter final : public CaptureControl {
public:
    explicit SystemProxyAdapter(std::shared_ptr<SystemProxy> proxy);
    ~SystemProxyAdapter() override;

    std::optional<QString> enable(const QString& pacURL) override;
    std::optional<QString> disable(const QString& pacURL) override;
    bool isActive(const QString& pacURL) override;
    std::optional<QString> bypassingService(const QString& pacURL) override;
    bool desktopHasSwitchableProxy() override;
    bool hasNetworkService() override;
    void probe(const QString& pacURL, std::function<void(ProxyProbe)> done) override;
    bool isCertificateTrusted(const QString& path) override;
    void checkCertificateTrust(const QString& path, std::function<void(bool)> done) override;
    std::optional<QString> trustCertificate(const QString& path) override;
    std::optional<QString> removeCertificateTrust(const QString& path) override;
    void trustCertificateInProfiles(const QString& path) override;

private:
    void inProfiles(const QString& path, bool trust);

    std::shared_ptr<SystemProxy> m_proxy;
    // One profile change after another, in the order they were asked for,
    // so that a removal never overtakes the trust it undoes.
    std::unique_ptr<QThreadPool> m_profileWork;
    std::unique_ptr<QObject> m_context; // lives on the main thread
};

} // namespace ovelix
