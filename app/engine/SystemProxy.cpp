#include "app/engine/SystemProxy.h"

#include "platform/adminprompt/ShellLine.h"
#include "platform/adminprompt/linux/PkexecAdminPrompt.h"
#include "platform/bundle/Bundle.h"
#include "platform/certtrust/linux/MozillaProfileStores.h"
#include "platform/certtrust/linux/NssTrustStore.h"
#include "platform/dynamicstore/linux/LinuxDynamicStore.h"
#include "platform/networksetup/linux/ProcessNetworkSetupRunner.h"

namespace ovelix {

namespace {

bool sameText(const QString& a, const QString& b)
{
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

bool isText(const QVariant& value)
{
    return value.metaType().id() == QMetaType::QString;
}

bool isTrueNumber(const QVariant& value)
{
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toDouble() != 0;
    default:
        return false;
    }
}

QStringList nonEmptyLines(const QString& text)
{
    return text.split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

struct SystemProxy::Owned {
    ProcessNetworkSetupRunner tool;
    PkexecAdminPrompt adminPrompt;
    LinuxDynamicStore dynamicStore;
    NssTrustStore trustStore;
    MozillaProfileStores profileStores;
};

SystemProxy::SystemProxy(Services services)
    : SystemProxy(services, nullptr)
{
}

SystemProxy::SystemProxy(Services services, std::unique_ptr<Owned> owned)
    : m_owned(std::move(owned))
    , m_services(services)
    , m_certificates(services.trustStore)
{
}

SystemProxy::~SystemProxy() = default;

std::unique_ptr<SystemProxy> SystemProxy::forThisMachine(UserDefaults& defaults)
{
    const auto& bundle = Bundle::main();
    // Never found through PATH: a missing helper is a tool that cannot start.
    const auto helper = bundle.helper("networksetup").value_or(bundle.contentsDirectory() / "Helpers" / "networksetup");
    auto owned = std::unique_ptr<Owned>(new Owned{ProcessNetworkSetupRunner(QString::fromStdString(helper.string())),
                                                  PkexecAdminPrompt(), LinuxDynamicStore(), NssTrustStore(),
                                                  MozillaProfileStores()});
    Services services{owned->tool,         owned->adminPrompt, defaults, owned->dynamicStore,
                      owned->trustStore,   &owned->profileStores};
    return std::unique_ptr<SystemProxy>(new SystemProxy(services, std::move(owned)));
}

NetworkSetupRun SystemProxy::runNetworkSetup(const QStringList& arguments) const
{
    return m_services.tool.run(arguments);
}

QStringList SystemProxy::networkServices() const
{
    QStringList lines = nonEmptyLines(runNetworkSetup({QStringLiteral("-listallnetworkservices")}).output);
    if (lines.size() <= 1)
        return {};
    lines.removeFirst(); // the tool's explanatory header
    QStringList services;
    for (const QString& line : lines)
        if (!line.startsWith(u'*')) // disabled services
            services << line;
    return services;
}

std::optional<QString> SystemProxy::autoProxyURL(const QString& service) const
{
    std::optional<QString> url;
    bool enabled = false;
    for (const QString& line : nonEmptyLines(runNetworkSetup({QStringLiteral("-getautoproxyurl"), service}).output)) {
        if (line.startsWith(QStringLiteral("URL: ")))
            url = line.mid(5);
        else if (line.startsWith(QStringLiteral("Enabled: ")))
            enabled = line.contains(QStringLiteral("Yes"));
    }
    return enabled ? url : std::nullopt;
}

std::optional<SystemProxy::Failure> SystemProxy::runPrivileged(const QList<Command>& commands) const
{
    if (commands.isEmpty())
        return std::nullopt;
    bool refused = false;
    for (const Command& command : commands) {
        const NetworkSetupRun run = runNetworkSetup(command);
        if (run.status != 0 || run.output.contains(QStringLiteral("requires admin"))) {
            refused = true;
            break;
        }
    }
    if (!refused)
        return std::nullopt;

    // Everything again, from the first command, in one prompt. Service names
    // come from outside: they reach the shell only through shellLine().
    QList<QStringList> words;
    for (const Command& command : commands)
        words << (QStringList{m_services.tool.toolPath()} + command);
    const auto error = m_services.adminPrompt.runShellLine(shellLine(words));
    if (!error)
        return std::nullopt;
    return Failure{error->message.value_or(QStringLiteral("The desktop's proxy settings could not be changed."))};
}

UserDefaults::StringMap SystemProxy::previousAutoProxy() const
{
    return m_services.defaults.stringMapValue(previousAutoProxyKey).value_or(UserDefaults::StringMap{});
}

std::optional<SystemProxy::Failure> SystemProxy::enable(const QString& pacURL) const
{
    UserDefaults::StringMap previous = previousAutoProxy();
    QList<Command> commands;
    for (const QString& service : networkServices()) {
        const std::optional<QString> current = autoProxyURL(service);
        const std::string key = service.toStdString();
        const bool alreadyOurs = current && sameText(*current, pacURL);
        // The settings from before the first switch survive every later one.
        if (!alreadyOurs && !previous.count(key))
            previous[key] = current.value_or(QString()).toStdString();
        commands << Command{QStringLiteral("-setautoproxyurl"), service, pacURL}
                 << Command{QStringLiteral("-setautoproxystate"), service, QStringLiteral("on")};
    }
    // Stored before anything changes, so a crash midway can still be undone.
    m_services.defaults.setStringMap(previousAutoProxyKey, previous);
    return runPrivileged(commands);
}

std::optional<SystemProxy::Failure> SystemProxy::disable(const QString& pacURL) const
{
    const UserDefaults::StringMap previous = previousAutoProxy();
    QList<Command> commands;
    for (const QString& service : networkServices()) {
        const std::optional<QString> current = autoProxyURL(service);
        if (!current || !sameText(*current, pacURL))
            continue; // off, or pointing elsewhere: not ours to change
        const auto remembered = previous.find(service.toStdString());
        if (remembered != previous.end() && !remembered->second.empty())
            commands << Command{QStringLiteral("-setautoproxyurl"), service, QString::fromStdString(remembered->second)};
        else
            commands << Command{QStringLiteral("-setautoproxystate"), service, QStringLiteral("off")};
    }
    if (!commands.isEmpty())
        if (auto failure = runPrivileged(commands))
            return failure; // the remembered settings stay for the next try
    m_services.defaults.remove(previousAutoProxyKey);
    return std::nullopt;
}

bool SystemProxy::isActive(const QString& pacURL) const
{
    for (const QString& service : networkServices()) {
        const auto current = autoProxyURL(service);
        if (current && sameText(*current, pacURL))
            return true;
    }
    return false;
}

std::optional<QString> SystemProxy::bypassingService(const QString& pacURL) const
{
    const auto store = m_services.dynamicStore.open(QStringLiteral("Ovelix"));
    if (!store)
        return std::nullopt;
    const auto ipv4 = store->value(QStringLiteral("State:/Network/Global/IPv4"));
    if (!ipv4 || !isText(ipv4->value(QStringLiteral("PrimaryService"))))
        return std::nullopt;
    const QString primaryService = ipv4->value(QStringLiteral("PrimaryService")).toString();

    const QVariantMap proxies = store->proxies().value_or(QVariantMap{});
    const QVariant enabled = proxies.value(QStringLiteral("ProxyAutoConfigEnable"));
    const QVariant url = proxies.value(QStringLiteral("ProxyAutoConfigURLString"));
    if (isTrueNumber(enabled) && isText(url) && sameText(url.toString(), pacURL))
        return std::nullopt;

    if (const auto service = store->value(QStringLiteral("Setup:/Network/Service/") + primaryService)) {
        const QVariant name = service->value(QStringLiteral("UserDefinedName"));
        if (isText(name))
            return name.toString();
    }
    const QVariant interface = ipv4->value(QStringLiteral("PrimaryInterface"));
    if (isText(interface))
        return interface.toString();
    return QStringLiteral("another connection");
}

bool SystemProxy::desktopHasSwitchableProxy() const
{
    const auto store = m_services.dynamicStore.open(QStringLiteral("Ovelix"));
    return !store || store->hasSwitchableProxySetting();
}

std::optional<Certificate> SystemProxy::loadCertificate(const QString& path) const
{
    return CertificateTrust::loadCertificate(path);
}

bool SystemProxy::isCertificateTrusted(const QString& path) const
{
    return m_certificates.isCertificateTrusted(path);
}

std::optional<QString> SystemProxy::trustCertificate(const QString& path) const
{
    return m_certificates.trustCertificate(path);
}

std::optional<QString> SystemProxy::removeCertificateTrust(const QString& path) const
{
    return m_certificates.removeCertificateTrust(path);
}

QStringList SystemProxy::trustCertificateInProfiles(const QString& path) const
{
    const auto certificate = loadCertificate(path);
    if (!certificate || !m_services.profileStores)
        return {};
    return m_services.profileStores->addToProfiles(*certificate);
}

QStringList SystemProxy::removeCertificateTrustFromProfiles(const QString& path) const
{
    const auto certificate = loadCertificate(path);
    if (!certificate || !m_services.profileStores)
        return {};
    return m_services.profileStores->removeFromProfiles(*certificate);
}

} // namespace ovelix
