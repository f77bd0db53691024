#pragma once

#include "app/ui/settings/SettingsPage.h"

#include <QString>

class QCheckBox;
class QLabel;
class QPushButton;

namespace ovelix {

struct EngineState;
class EntryField;
class FormSection;

// The HTTPS Filtering page: the switch, the engine's certificate authority
// with its trust, the Never Decrypt list and the hosts the engine skips.
class HalvonHTTPSView final : public SettingsPage {
    Q_OBJECT
public:
    explicit HalvonHTTPSView(HalvonModel& model, QWidget* parent = nullptr);

    static QString certificateName(const EngineState* state);
    static QString trustText(bool trusted);
    // Removes every entry equal to `host` from the Never Decrypt list.
    void removeExclusion(const QString& host);

protected:
    void refresh() override;

private:
    QCheckBox* m_filtering;
    QLabel* m_symbol;
    QLabel* m_name;
    QLabel* m_status;
    QPushButton* m_trust;
    QWidget* m_fingerprintRow;
    QLabel* m_fingerprint;
    EntryField* m_entry;
    FormSection* m_neverDecrypt;
    QWidget* m_exclusions;
    FormSection* m_skipped;
    QWidget* m_skippedRows;
};

} // namespace ovelix
