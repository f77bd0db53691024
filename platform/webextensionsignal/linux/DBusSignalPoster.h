#pragma once

#include "core/WebExtensionSignal.h"

#include <QDBusConnection>
#include <QString>

namespace ovelix {

// Posts named notifications as one broadcast D-Bus signal, by default on the
// session bus. D-Bus member names cannot carry the notification's name (it
// holds "-" and dots), so the name travels as the signal's only argument and
// listeners choose theirs with a match rule on it:
//   type='signal',interface='com.ovelix.halvon.Notifications',member='Posted',arg0='<name>'
class DBusSignalPoster final : public WebExtensionSignal::Poster {
public:
    static const QString kPath;      // "/com/ovelix/halvon/Notifications"
    static const QString kInterface; // "com.ovelix.halvon.Notifications"
    static const QString kMember;    // "Posted"

    DBusSignalPoster();
    explicit DBusSignalPoster(const QDBusConnection& connection);

    void post(const std::string& name) override;

private:
    QDBusConnection m_connection;
};

} // namespace ovelix
