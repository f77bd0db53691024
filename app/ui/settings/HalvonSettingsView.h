#pragma once

#include "app/ui/settings/SettingsPage.h"

#include <nlohmann/json.hpp>

#include <QLocale>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace ovelix {

struct EngineState;
class FilePanels;
class FormSection;
class LoginItemService;
class NetworkExtensionRow;
class UpdateController;

// The General page: opening at login, sync, traffic capture, application
// updates, the filter refresh interval, the proxy addresses, backup export
// and import, the privacy note and the versions.
class HalvonSettingsView final : public SettingsPage {
    Q_OBJECT
public:
    struct Services {
        std::shared_ptr<LoginItemService> loginItem;
        std::shared_ptr<FilePanels> panels;
        // The bundle's "CFBundleShortVersionString" value, whatever its type.
        std::optional<nlohmann::json> shortVersion;
        // This system's: the XDG autostart entry, QFileDialog, the running bundle.
        static Services system();
    };

    HalvonSettingsView(HalvonModel& model, Services services, QWidget* parent = nullptr);

    static QString versionText(const std::optional<nlohmann::json>& shortVersion);
    static QString engineText(const EngineState* state);
    // The update row: its label lines and its button.
    struct UpdateRow {
        QString title;
        std::optional<QString> subtitle;
        QString button;
        bool prominent = false;
        bool restarts = false; // the button installs the waiting update
        friend bool operator==(const UpdateRow&, const UpdateRow&) = default;
    };
    static UpdateRow updateRow(const UpdateController& updates, std::chrono::system_clock::time_point now,
                               const QLocale& locale = QLocale());
    // "5 minutes ago", "yesterday": the locale's named relative form.
    static QString relativeTime(std::chrono::system_clock::time_point then,
                                std::chrono::system_clock::time_point now, const QLocale& locale);
    // The refresh-interval choices: label and hours.
    static const std::vector<std::pair<QString, std::int64_t>>& intervalChoices();

    bool launchAtLogin() const { return m_launchAtLogin; }
    void setLaunchAtLogin(bool on);
    void exportSettings();
    void importSettings();
    // The import panel's answer: a path, or none when cancelled.
    void importFile(const std::optional<QString>& path);

protected:
    void refresh() override;

private:
    Services m_services;
    bool m_launchAtLogin = false;
    QCheckBox* m_login;
    QCheckBox* m_sync;
    NetworkExtensionRow* m_extensionRow;
    FormSection* m_updates;
    QLabel* m_notConfigured;
    QWidget* m_updateRows;
    QLabel* m_installedVersion;
    QLabel* m_updateTitle;
    QLabel* m_updateSubtitle;
    QPushButton* m_updateButton;
    QCheckBox* m_checkAutomatically;
    QCheckBox* m_downloadAutomatically;
    QComboBox* m_interval;
    QLabel* m_proxyAddress;
    QLabel* m_pacURL;
    QLabel* m_version;
    QLabel* m_engine;
};

} // namespace ovelix
