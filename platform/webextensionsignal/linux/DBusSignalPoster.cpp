/*
 * Broadcasts each name as the argument of a D-Bus signal, without waiting for an answer. A name
 * posted while the bus is disconnected is dropped, not kept for later.
 */
#include "platform/webextensionsignal/linux/DBusSignalPoster.h"

#include <QDBusMessage>

namespace ovelix {

// Listeners match on the interface and member texts, so changing them here cuts those listeners
// off.
const QString DBusSignalPoster::kPath = QStringLiteral("/com/ovelix/halvon/Notifications");
const QString DBusSignalPoster::kInterface = QStringLiteral("com.ovelix.halvon.Notifications");
const QString DBusSignalPoster::kMember = QStringLiteral("Posted");

DBusSignalPoster::DBusSignalPoster()
    : m_connection(QDBusConnection::sessionBus())
{
}

DBusSignalPoster::DBusSignalPoster(const QDBusConnection& connection)
    : m_connection(connection)
{
}

void DBusSignalPoster::post(const std::string& name)
{
    // Without a bus there is nobody to tell; the poster expects no answer.
    if (!m_connection.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, kMember);
    signal << QString::fromStdString(name);
    m_connection.send(signal);
}

} // namespace ovelix
