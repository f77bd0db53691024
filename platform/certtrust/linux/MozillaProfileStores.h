#pragma once

#include "platform/certtrust/Interface.h"

#include <QString>
#include <QStringList>

namespace ovelix {

// The certificate database (sql:<profile>, cert9.db) of every Firefox and
// Thunderbird profile of the user: the profiles that profiles.ini (and
// installs.ini) list in each place those programs keep them, as Debian's
// packages, the snap and the flatpak install them. The authority is stored
// there under the nickname the user's NSS database gives it, trusted "C,,",
// with one certutil run per profile.
class MozillaProfileStores final : public ProfileCertificateStores {
public:
    // Empty arguments: $HOME, $XDG_CONFIG_HOME (or ~/.config), certutil from
    // PATH.
    explicit MozillaProfileStores(QString home = {}, QString configHome = {}, QString certutil = {});

    QStringList addToProfiles(const Certificate& certificate) override;
    QStringList removeFromProfiles(const Certificate& certificate) override;

    // The folders of every listed profile that exists, each once, in the
    // order of the places and of their lists.
    QStringList profileFolders() const;
    // The folders where those programs keep profiles.ini.
    QStringList profileRoots() const;

private:
    QString m_home;
    QString m_configHome;
    QString m_certutil;
};

} // namespace ovelix
