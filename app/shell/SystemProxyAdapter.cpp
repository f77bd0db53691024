#include "app/shell/SystemProxyAdapter.h"

#include "platform/certtrust/Certificate.h"

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <utility>

namespace ovelix {

SystemProxyAdapter::SystemProxyAdapter(std::shared_ptr<SystemProxy> proxy)
    : m_proxy(std::move(proxy)), m_profileWork(std::make_unique<QThreadPool>()), m_context(std::make_unique<QObject>())
{
    m_profileWork->setMaxThreadCount(1);
}

SystemProxyAdapter::~SystemProxyAdapter() = default;

std::optional<QString> SystemProxyAdapter::enable(const QString& pacURL)
{
    if (auto failure = m_proxy->enable(pacURL))
        return failure->message;
    return std::nullopt;
}

std::optional<QString> SystemProxyAdapter::disable(const QString& pacURL)
{
    if (auto failure = m_proxy->disable(pacURL))
        return failure->message;
    return std::nullopt;
}

bool SystemProxyAdapter::isActive(const QString& pacURL)
{
    return m_proxy->isActive(pacURL);
}

std::optional<QString> SystemProxyAdapter::bypassingService(const QString& pacURL)
{
    return m_proxy->bypassingService(pacURL);
}

bool SystemProxyAdapter::desktopHasSwitchableProxy()
{
    return m_proxy->desktopHasSwitchableProxy();
}

bool SystemProxyAdapter::hasNetworkService()
{
    return !m_proxy->networkServices().isEmpty();
}

void SystemProxyAdapter::probe(const QString& pacURL, std::function<void(ProxyProbe)> done)
{
    QPointer<QObject> context(m_context.get());
    std::shared_ptr<SystemProxy> proxy = m_proxy;
    const QString address = pacURL; // a value of its own for the other thread
    QThreadPool::globalInstance()->start([proxy, address, context, done = std::move(done)]() mutable {
        ProxyProbe result;
        result.active = proxy->isActive(address);
        // Where the desktop has no setting the switch reaches, no connection
        // can be said to go around it.
        if (result.active) {
            result.desktopUnswitchable = !proxy->desktopHasSwitchableProxy();
            if (!result.desktopUnswitchable)
                result.bypassedBy = proxy->bypassingService(address);
        } else {
            result.noNetworkService = proxy->networkServices().isEmpty();
        }
        QMetaObject::invokeMethod(
            context.data(),
            [context, result = std::move(result), done = std::move(done)]() mutable {
                if (context)
                    done(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

void SystemProxyAdapter::checkCertificateTrust(const QString& path, std::function<void(bool)> done)
{
    // Two certificate-tool runs, and up to their time-out when one hangs:
    // never on the main thread.
    QPointer<QObject> context(m_context.get());
    std::shared_ptr<SystemProxy> proxy = m_proxy;
    const QString file = path;
    QThreadPool::globalInstance()->start([proxy, file, context, done = std::move(done)]() mutable {
        const bool trusted = proxy->isCertificateTrusted(file);
        releaseThreadCryptoState();
        QMetaObject::invokeMethod(
            context.data(),
            [context, trusted, done = std::move(done)] {
                if (context)
                    done(trusted);
            },
            Qt::QueuedConnection);
    });
}

bool SystemProxyAdapter::isCertificateTrusted(const QString& path)
{
    return m_proxy->isCertificateTrusted(path);
}

std::optional<QString> SystemProxyAdapter::trustCertificate(const QString& path)
{
    auto message = m_proxy->trustCertificate(path);
    if (!message)
        inProfiles(path, true);
    return message;
}

std::optional<QString> SystemProxyAdapter::removeCertificateTrust(const QString& path)
{
    // Out of the profiles whatever the user's store said.
    inProfiles(path, false);
    return m_proxy->removeCertificateTrust(path);
}

void SystemProxyAdapter::trustCertificateInProfiles(const QString& path)
{
    inProfiles(path, true);
}

void SystemProxyAdapter::inProfiles(const QString& path, bool trust)
{
    // One certificate-tool run per profile: never on the main thread.
    std::shared_ptr<SystemProxy> proxy = m_proxy;
    const QString file = path;
    m_profileWork->start([proxy, file, trust] {
        const QStringList failed =
            trust ? proxy->trustCertificateInProfiles(file) : proxy->removeCertificateTrustFromProfiles(file);
        for (const QString& profile : failed)
            qWarning("The certificate database of the profile %s could not be changed.", qPrintable(profile));
        releaseThreadCryptoState();
    });
}

} // namespace ovelix
