#include "app/shell/SystemProxyAdapter.h"

#include "platform/certtrust/Certificate.h"

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <utility>

namespace ovelix {

SystemProxyAdapter::SystemProxyAdapter(std::shared_ptr<SystemProxy> proxy)
    : m_proxy(std::move(proxy)), m_context(std::make_unique<QObject>())
{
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

void SystemProxyAdapter::probe(const QString& pacURL, std::function<void(bool, std::optional<QString>)> done)
{
    QPointer<QObject> context(m_context.get());
    std::shared_ptr<SystemProxy> proxy = m_proxy;
    const QString address = pacURL; // a value of its own for the other thread
    QThreadPool::globalInstance()->start([proxy, address, context, done = std::move(done)]() mutable {
        const bool active = proxy->isActive(address);
        std::optional<QString> bypassing = active ? proxy->bypassingService(address) : std::nullopt;
        QMetaObject::invokeMethod(
            context.data(),
            [context, active, bypassing = std::move(bypassing), done = std::move(done)]() mutable {
                if (context)
                    done(active, std::move(bypassing));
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
    return m_proxy->trustCertificate(path);
}

std::optional<QString> SystemProxyAdapter::removeCertificateTrust(const QString& path)
{
    return m_proxy->removeCertificateTrust(path);
}

} // namespace ovelix
