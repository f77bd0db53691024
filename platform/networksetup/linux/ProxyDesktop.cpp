#include "platform/networksetup/linux/ProxyDesktop.h"

#include <QStringList>

namespace ovelix {

ProxyDesktop::Family ProxyDesktop::of(const QString& currentDesktops)
{
    static const QStringList gnomeFamily{
        QStringLiteral("gnome"),    QStringLiteral("gnome-classic"), QStringLiteral("gnome-flashback"),
        QStringLiteral("ubuntu"),   QStringLiteral("unity"),         QStringLiteral("cinnamon"),
        QStringLiteral("x-cinnamon"), QStringLiteral("budgie"),      QStringLiteral("pantheon")};
    for (const QString& name : currentDesktops.split(u':', Qt::SkipEmptyParts)) {
        const QString desktop = name.trimmed().toLower();
        if (desktop == u"kde")
            return Family::kde;
        if (gnomeFamily.contains(desktop))
            return Family::gnome;
    }
    return Family::other;
}

QString ProxyDesktop::current()
{
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP");
}

} // namespace ovelix
