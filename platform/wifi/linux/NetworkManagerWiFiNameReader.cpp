/*
 * Finds the current Wi-Fi name by a chain of blocking D-Bus calls: the device list, each device's
 * type, its active access point and that access point's SSID. Caller makes the calls, and
 * currentNetworkName() walks the devices until one yields a readable name. A failure at one device
 * moves on to the next; a missing bus or device list ends the search with none.
 */
#include "platform/wifi/linux/NetworkManagerWiFiNameReader.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QStringDecoder>

namespace ovelix {

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kManagerInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString kDeviceInterface = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kWirelessInterface = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kAccessPointInterface = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
constexpr uint kDeviceTypeWiFi = 2;

} // namespace

NetworkManagerWiFiNameReader::NetworkManagerWiFiNameReader(QDBusConnection bus, int timeoutMs)
    : m_bus(std::move(bus))
    , m_timeoutMs(timeoutMs)
{
}

namespace {

// Holds the bus by reference, so it must not outlive the reader that made it. The timeout applies
// to each call, not to the whole search.
struct Caller {
    QDBusConnection& bus;
    int timeoutMs;

    std::optional<QVariant> property(const QString& path, const QString& interface, const QString& name) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            kService, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        call << interface << name;
        const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        // Properties.Get wraps its result in a D-Bus variant; this takes out the value inside.
        return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
    }

    std::optional<QList<QDBusObjectPath>> devices() const
    {
        const QDBusMessage call = QDBusMessage::createMethodCall(
            kService, kManagerPath, kManagerInterface, QStringLiteral("GetDevices"));
        const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        const QVariant value = reply.arguments().constFirst();
        // Qt can deliver the array still packed as a QDBusArgument or already converted, so both
        // forms are read. An empty list is a valid answer and differs from none, which means that
        // the call failed.
        if (value.canConvert<QDBusArgument>()) {
            QList<QDBusObjectPath> paths;
            qvariant_cast<QDBusArgument>(value) >> paths;
            return paths;
        }
        return value.value<QList<QDBusObjectPath>>();
    }
};

std::optional<QDBusObjectPath> toObjectPath(const QVariant& value)
{
    if (value.canConvert<QDBusObjectPath>())
        return value.value<QDBusObjectPath>();
    if (value.canConvert<QDBusArgument>()) {
        QDBusObjectPath path;
        qvariant_cast<QDBusArgument>(value) >> path;
        return path;
    }
    return std::nullopt;
}

// An SSID is raw bytes; it is a name only when it is non-empty UTF-8.
std::optional<QString> nameFromSsid(const QByteArray& ssid)
{
    if (ssid.isEmpty())
        return std::nullopt;
    // Stateless makes a sequence cut off at the end an error. Otherwise the decoder would hold it
    // back for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString name = decoder.decode(ssid);
    if (decoder.hasError())
        return std::nullopt;
    return name;
}

} // namespace

std::optional<QString> NetworkManagerWiFiNameReader::currentNetworkName()
{
    if (!m_bus.isConnected())
        return std::nullopt;
    const Caller caller{m_bus, m_timeoutMs};
    const auto devices = caller.devices();
    if (!devices)
        return std::nullopt;
    // The calls add up: one wired and two Wi-Fi devices take at most 1 + 1 + 3 + 3 = 8, each with
    // its own timeout.
    for (const QDBusObjectPath& device : *devices) {
        const auto type = caller.property(device.path(), kDeviceInterface, QStringLiteral("DeviceType"));
        // The wireless interface exists only on Wi-Fi devices, so the type is tested before that
        // interface is asked.
        if (!type || type->toUInt() != kDeviceTypeWiFi)
            continue;
        const auto active = caller.property(device.path(), kWirelessInterface, QStringLiteral("ActiveAccessPoint"));
        if (!active)
            continue;
        const auto accessPoint = toObjectPath(*active);
        // NetworkManager gives the path "/" for no access point, which means the device is not
        // associated.
        if (!accessPoint || accessPoint->path().isEmpty() || accessPoint->path() == QLatin1String("/"))
            continue;
        const auto ssid = caller.property(accessPoint->path(), kAccessPointInterface, QStringLiteral("Ssid"));
        if (!ssid)
            continue;
        QByteArray bytes;
        // The SSID is a byte array and, like the device list, may arrive packed or converted.
        if (ssid->canConvert<QDBusArgument>())
            qvariant_cast<QDBusArgument>(*ssid) >> bytes;
        else
            bytes = ssid->toByteArray();
        if (auto name = nameFromSsid(bytes))
            return name;
    }
    return std::nullopt;
}

} // namespace ovelix
