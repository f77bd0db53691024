#pragma once

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace ovelix {

// A view of the machine's current network state, read through keys:
//   "State:/Network/Global/IPv4"     {"PrimaryService": id, "PrimaryInterface": name}
//   "Setup:/Network/Service/" + id   {"UserDefinedName": the connection's name}
// and the proxy settings in force for the primary connection:
//   {"ProxyAutoConfigEnable": 0 or 1, "ProxyAutoConfigURLString": address}
// Every read is fresh; a handle may be used from any one thread.
class DynamicStoreSession {
public:
    virtual ~DynamicStoreSession() = default;
    virtual std::optional<QVariantMap> value(const QString& key) = 0;
    virtual std::optional<QVariantMap> proxies() = 0;
    // Whether the desktop the user is in has a proxy setting at all that
    // programs follow and that can be switched; where it has none, proxies()
    // tells nothing about where programs send their traffic.
    virtual bool hasSwitchableProxySetting() { return true; }
};

class DynamicStore {
public:
    virtual ~DynamicStore() = default;
    // None when the network state cannot be read at all.
    virtual std::unique_ptr<DynamicStoreSession> open(const QString& name) = 0;
};

} // namespace ovelix
