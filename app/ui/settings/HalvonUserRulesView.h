#pragma once

#include "app/ui/settings/SettingsPage.h"

class QPlainTextEdit;
class QPushButton;

namespace ovelix {

// The User Rules page: a plain-text editor of the user's own rules, one per
// line. The editor holds a draft taken from the stored rules the first time
// the page appears; Apply stores it unchanged.
class HalvonUserRulesView final : public SettingsPage {
    Q_OBJECT
public:
    explicit HalvonUserRulesView(HalvonModel& model, QWidget* parent = nullptr);

    QString draft() const;
    bool loaded() const { return m_loaded; }
    // Fills the draft from the stored rules, once.
    void load();
    void apply();

protected:
    void refresh() override;
    void showEvent(QShowEvent* event) override;

private:
    QPlainTextEdit* m_editor;
    QPushButton* m_apply;
    bool m_loaded = false;
};

} // namespace ovelix
