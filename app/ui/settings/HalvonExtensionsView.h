#pragma once

#include "app/shell/UserscriptEntry.h"
#include "app/ui/settings/SettingsPage.h"
#include "app/ui/settings/SettingsTone.h"

namespace ovelix {

struct EngineState;
class EntryField;
class FormSection;

// The Extensions page: install userscripts by address, see what the engine
// reports of each, switch them on and off, remove them.
class HalvonExtensionsView final : public SettingsPage {
    Q_OBJECT
public:
    explicit HalvonExtensionsView(HalvonModel& model, QWidget* parent = nullptr);

    struct Status {
        QString text;
        Tone tone = Tone::secondary;
        friend bool operator==(const Status&, const Status&) = default;
    };
    // A row's title and status line from the engine's report on the script.
    static QString title(const UserscriptEntry& entry, const EngineState* state);
    static Status status(const UserscriptEntry& entry, const EngineState* state);

    void setScriptEnabled(const QString& id, bool on);
    void removeScript(const QString& id);

protected:
    void refresh() override;

private:
    EntryField* m_entry;
    FormSection* m_installed;
    QWidget* m_rows;
};

} // namespace ovelix
