#pragma once

#include "app/ui/settings/SettingsPage.h"

namespace ovelix {

class EntryField;
class FormSection;

// The Allowlist page: an add-site field and the sites on which nothing is
// blocked or changed, in the order they were added.
class HalvonAllowlistView final : public SettingsPage {
    Q_OBJECT
public:
    explicit HalvonAllowlistView(HalvonModel& model, QWidget* parent = nullptr);

    void removeSite(const QString& host);

protected:
    void refresh() override;

private:
    EntryField* m_entry;
    FormSection* m_sites;
    QWidget* m_rows;
};

} // namespace ovelix
