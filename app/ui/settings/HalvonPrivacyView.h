#pragma once

#include "app/ui/settings/SettingsPage.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;

namespace ovelix {

// The Tracking Protection page: switches over the privacy options the engine
// applies, four of the shared settings and five of this edition's.
class HalvonPrivacyView final : public SettingsPage {
    Q_OBJECT
public:
    explicit HalvonPrivacyView(HalvonModel& model, QWidget* parent = nullptr);

    // The cookie-lifetime choices in order: label and minutes.
    static const std::vector<std::pair<QString, std::int64_t>>& cookieChoices();
    // The choice showing `minutes`; none for a value no choice offers.
    static std::optional<int> cookieChoiceIndex(std::int64_t minutes);

protected:
    void refresh() override;

private:
    QCheckBox* m_strip;
    QCheckBox* m_gpc;
    QCheckBox* m_referrer;
    QCheckBox* m_thirdParty;
    QCheckBox* m_clientData;
    QComboBox* m_cookies;
    QCheckBox* m_webRTC;
    QCheckBox* m_geolocation;
    QCheckBox* m_notifications;
};

} // namespace ovelix
