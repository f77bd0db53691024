#include "tools/networksetup/NetworkSetupTool.h"

#include "platform/networksetup/linux/GnomeProxySettings.h"
#include "platform/networksetup/linux/NetworkConnections.h"
#include "platform/networksetup/linux/ProxyDesktop.h"

#include <unistd.h>

namespace ovelix {

namespace {

const QString usage = QStringLiteral(
    "Usage: networksetup -listallnetworkservices\n"
    "       networksetup -getautoproxyurl <networkservice>\n"
    "       networksetup -setautoproxyurl <networkservice> <url>\n"
    "       networksetup -setautoproxystate <networkservice> <on off>\n");

// pkexec names the user who asked; the stand-in's admin lock is lifted there.
bool runByAdministratorPrompt()
{
    return !qEnvironmentVariableIsEmpty("PKEXEC_UID");
}

} // namespace

NetworkSetupTool::NetworkSetupTool(std::filesystem::path statePath)
    : m_statePath(std::move(statePath))
{
}

NetworkSetupTool::Outcome NetworkSetupTool::run(const QStringList& arguments)
{
    if (arguments.isEmpty())
        return {4, usage};
    std::string error;
    auto state = NetworkSetupState::load(m_statePath, &error);
    if (!state)
        return {1, QStringLiteral("** Error: %1\n").arg(QString::fromStdString(error))};

    const QString& verb = arguments[0];
    if (verb == u"-listallnetworkservices" && arguments.size() == 1)
        return list(*state);
    if (verb == u"-getautoproxyurl" && arguments.size() == 2)
        return get(*state, arguments[1]);
    if (verb == u"-setautoproxyurl" && arguments.size() == 3)
        return set(*state, arguments[1], &arguments[2], nullptr);
    if (verb == u"-setautoproxystate" && arguments.size() == 3) {
        const QString word = arguments[2].toLower();
        if (word != u"on" && word != u"off")
            return {4, QStringLiteral("** Error: %1 is not a valid state; use on or off.\n").arg(arguments[2])};
        const bool on = word == u"on";
        return set(*state, arguments[1], nullptr, &on);
    }
    return {4, usage};
}

std::vector<NetworkSetupTool::Service> NetworkSetupTool::services(const NetworkSetupState& state) const
{
    std::vector<Service> result;
    if (state.services) {
        for (const auto& s : *state.services)
            result.push_back({QString::fromStdString(s.name), s.enabled, s.requireAdmin});
        return result;
    }
    // Every NetworkManager profile is a service the user configured, up or
    // not: the one in use changes when the machine moves to another network,
    // and a proxy set while one was up must still be found and undone after.
    if (const auto connections = NetworkConnections::list(); connections && !connections->empty()) {
        for (const auto& c : *connections)
            result.push_back({QString::fromStdString(c.name), true, false, c.active});
        return result;
    }
    // Without NetworkManager, or when it manages nothing but loopback (the
    // network is up through ifupdown or systemd-networkd), the interface of
    // the default route is the one service.
    if (const auto iface = NetworkConnections::defaultRouteInterface())
        result.push_back({QString::fromStdString(*iface), true, false, true});
    return result;
}

NetworkSetupTool::Outcome NetworkSetupTool::list(const NetworkSetupState& state) const
{
    QString out = QStringLiteral("An asterisk (*) denotes that a network service is disabled.\n");
    for (const Service& service : services(state)) {
        // A name that would read as another line or as the disabled mark
        // cannot be listed faithfully.
        if (service.name.isEmpty() || service.name.contains(u'\n') || service.name.startsWith(u'*'))
            continue;
        out += (service.enabled ? QString() : QStringLiteral("*")) + service.name + u'\n';
    }
    return {0, out};
}

NetworkSetupTool::Outcome NetworkSetupTool::get(const NetworkSetupState& state, const QString& service) const
{
    const auto it = state.autoProxy.find(service.toStdString());
    if (it == state.autoProxy.end() || it->second.url.empty())
        return {0, QStringLiteral("URL: (null)\nEnabled: %1\n")
                       .arg(it != state.autoProxy.end() && it->second.enabled ? u"Yes" : u"No")};
    return {0, QStringLiteral("URL: %1\nEnabled: %2\n")
                   .arg(QString::fromStdString(it->second.url), it->second.enabled ? u"Yes" : u"No")};
}

NetworkSetupTool::Outcome NetworkSetupTool::set(NetworkSetupState& state, const QString& service,
                                                const QString* url, const bool* on)
{
    if (service.isEmpty())
        return {4, QStringLiteral("** Error: a network service name is required.\n")};
    bool locked = state.requireAdmin;
    if (state.services)
        for (const auto& s : *state.services)
            if (s.name == service.toStdString())
                locked = locked || s.requireAdmin;
    if (locked && !runByAdministratorPrompt()) {
        // Like the system's tool, a refusal for want of rights exits with 0.
        return {0, QStringLiteral("** Error: changing the proxy of %1 requires admin privileges.\n").arg(service)};
    }

    auto& proxy = state.autoProxy[service.toStdString()];
    if (url) {
        proxy.url = url->toStdString();
        proxy.enabled = true;
    }
    if (on)
        proxy.enabled = *on;
    // The file first: when it cannot be written, the desktop stays as it was.
    const auto desktop = desktopChange(state);
    std::string error;
    if (!state.save(m_statePath, &error))
        return {1, QStringLiteral("** Error: %1\n").arg(QString::fromStdString(error))};
    if (desktop.gnome)
        desktop.gnome->first.write(desktop.gnome->second);
    if (desktop.kde
        && (desktop.kde->second ? desktop.kde->first.write(*desktop.kde->second) : desktop.kde->first.remove()))
        KdeProxySettings::announce();
    return {0, {}};
}

std::optional<std::string> NetworkSetupTool::target(const NetworkSetupState& state, const std::vector<Service>& listed)
{
    // The desktop has one setting for all connections. It follows the
    // services the tool manages: the active ones first, then the others; when
    // none of them has an automatic proxy any more, the desktop gets back what
    // it had before, whatever addresses services no longer listed still hold.
    for (const bool active : {true, false}) {
        for (const Service& service : listed) {
            if (!service.enabled || service.active != active)
                continue;
            const auto it = state.autoProxy.find(service.name.toStdString());
            if (it != state.autoProxy.end() && it->second.enabled && !it->second.url.empty())
                return it->second.url;
        }
    }
    return std::nullopt;
}

NetworkSetupTool::DesktopChange NetworkSetupTool::desktopChange(NetworkSetupState& state) const
{
    DesktopChange change;
    // Under the administrator prompt the tool runs as root, whose settings are
    // not the user's desktop: only the settings file changes then.
    if (::geteuid() == 0 && runByAdministratorPrompt())
        return change;
    const std::optional<std::string> url = target(state, services(state));

    GnomeProxySettings gnome;
    if (gnome.available()) {
        if (url) {
            if (!state.desktopBefore) {
                const auto current = gnome.read();
                state.desktopBefore = NetworkSetupState::Desktop{
                    current ? current->mode.toStdString() : std::string("none"),
                    current ? current->autoconfigUrl.toStdString() : std::string()};
            }
            change.gnome.emplace(gnome, GnomeProxySettings::Value{QStringLiteral("auto"), QString::fromStdString(*url)});
        } else if (state.desktopBefore) {
            QString mode = QString::fromStdString(state.desktopBefore->mode);
            if (mode != u"none" && mode != u"manual" && mode != u"auto")
                mode = QStringLiteral("none");
            const QString before = QString::fromStdString(state.desktopBefore->autoconfigUrl);
            state.desktopBefore.reset();
            change.gnome.emplace(gnome, GnomeProxySettings::Value{mode, before});
        }
    }

    // KDE's file where the user has one, or will read one: a KDE session.
    const KdeProxySettings kde;
    if (!kde.exists() && !state.kdeBefore && ProxyDesktop::of(ProxyDesktop::current()) != ProxyDesktop::Family::kde)
        return change;
    const auto text = kde.text();
    if (!text)
        return change; // unreadable: left as it is
    using Kde = KdeProxySettings;
    if (url) {
        if (!state.kdeBefore)
            state.kdeBefore = NetworkSetupState::KdeLines{kde.exists(), Kde::hasGroup(*text),
                                                          Kde::line(*text, Kde::typeKey), Kde::line(*text, Kde::scriptKey)};
        std::string next = Kde::withLine(*text, Kde::typeKey, Kde::typeKey + "=2");
        next = Kde::withLine(next, Kde::scriptKey, Kde::scriptKey + "=" + Kde::escape(*url));
        if (next != *text)
            change.kde.emplace(kde, std::move(next));
    } else if (state.kdeBefore) {
        const NetworkSetupState::KdeLines before = *state.kdeBefore;
        state.kdeBefore.reset();
        std::string next = Kde::withLine(*text, Kde::typeKey, before.proxyType);
        next = Kde::withLine(next, Kde::scriptKey, before.configScript);
        if (!before.group)
            next = Kde::withoutEmptyGroup(next);
        // A file the tool made goes again once nothing is left in it.
        if (!before.file && next.empty())
            change.kde.emplace(kde, std::nullopt);
        else
            change.kde.emplace(kde, std::move(next));
    }
    return change;
}

} // namespace ovelix
