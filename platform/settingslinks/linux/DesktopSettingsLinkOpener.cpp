#include "platform/settingslinks/linux/DesktopSettingsLinkOpener.h"

#include <QDesktopServices>
#include <QUrl>

namespace ovelix {

bool DesktopSettingsLinkOpener::open(const QString& link)
{
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return false;
    return QDesktopServices::openUrl(url);
}

} // namespace ovelix
