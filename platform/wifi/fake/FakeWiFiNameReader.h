#pragma once

#include "platform/location/Interface.h"
#include "platform/wifi/Interface.h"

namespace ovelix {

// A Wi-Fi name the test sets. Given a location manager it behaves like a
// system that hands the name out only with location permission.
class FakeWiFiNameReader final : public WiFiNameReader {
public:
    explicit FakeWiFiNameReader(const LocationManager* permission = nullptr);

    std::optional<QString> currentNetworkName() override;

    void setName(std::optional<QString> name) { m_name = std::move(name); }
    int readCount() const { return m_reads; }

private:
    const LocationManager* m_permission;
    std::optional<QString> m_name;
    int m_reads = 0;
};

} // namespace ovelix
