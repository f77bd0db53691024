#pragma once

#include "app/ui/settings/SettingsPage.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ovelix {

struct EngineState;
class FormSection;

// The DNS Protection page: the DNS-over-HTTPS service, its custom address,
// trusted Wi-Fi networks, blocking of undecrypted connections and the
// engine's DNS counters.
class HalvonDNSView final : public SettingsPage {
    Q_OBJECT
public:
    explicit HalvonDNSView(HalvonModel& model, QWidget* parent = nullptr);

    // What the page shows, decided over the model's values.
    struct Snapshot {
        std::string providerID;
        bool onlyUntrusted = false;
        std::vector<std::string> trustedNetworks;
        std::optional<QString> currentNetwork;
        bool onTrustedNetwork = false;
        int authorization = 0; // 0 undetermined, 1 restricted, 2 denied, 3 always, 4 when in use
    };
    static bool showsTrustedNetworks(const Snapshot& s);
    static bool showsPermissionWarning(const Snapshot& s);
    // The Trust button's title; none when no button is offered.
    static std::optional<QString> trustButtonTitle(const Snapshot& s);
    static bool showsNotOnWiFi(const Snapshot& s);
    static QString trustedNetworksFooter(const Snapshot& s);
    // Labelled counter rows, in order.
    static std::vector<std::pair<QString, QString>> counterRows(const EngineState& state, const QLocale& locale);

protected:
    void refresh() override;

private:
    // Stores the custom address as typed, or shows why it is refused.
    void submitCustomURL();
    QLabel* m_customMessage = nullptr;
    bool m_customEdited = false;
    Snapshot snapshot() const;

    QComboBox* m_provider;
    QLabel* m_summary;
    QLineEdit* m_customURL;
    FormSection* m_trusted;
    QCheckBox* m_onlyUntrusted;
    QWidget* m_warning;
    QWidget* m_networks;
    QPushButton* m_trustCurrent;
    QLabel* m_notOnWiFi;
    QCheckBox* m_blockUndecrypted;
    FormSection* m_counters;
    QWidget* m_counterRows;
};

} // namespace ovelix
