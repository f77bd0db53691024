#pragma once

#include <QString>

namespace ovelix {

// Which desktop's proxy setting is the one in force for the user's session,
// from XDG_CURRENT_DESKTOP (a colon-separated list, most specific first).
struct ProxyDesktop {
    enum class Family {
        gnome, // org.gnome.system.proxy: GNOME, Ubuntu, Unity, Cinnamon, Budgie, Pantheon
        kde,   // kioslaverc: Plasma 5 and 6
        other, // no proxy setting Ovelix can change (Xfce, LXQt, a bare window manager)
    };

    static Family of(const QString& currentDesktops);
    static QString current(); // $XDG_CURRENT_DESKTOP
};

} // namespace ovelix
