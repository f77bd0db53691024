#pragma once

#include "app/ui/settings/SettingsPage.h"

#include <QTextBlock>

#include <string>

class QPlainTextEdit;
class QPushButton;

namespace ovelix {

// The User Rules page: a plain-text editor of the user's own rules, one per
// line. The editor holds a draft taken from the stored rules the first time
// the page appears; Apply stores it unchanged. A long rule set goes into the
// editor a piece per event-loop turn (read-only until it is all there), and
// Apply reads it out the same way, so the window never stalls on it.
class HalvonUserRulesView final : public SettingsPage {
    Q_OBJECT
public:
    explicit HalvonUserRulesView(HalvonModel& model, QWidget* parent = nullptr);

    QString draft() const;
    bool loaded() const { return m_loaded; }
    // Fills the draft from the stored rules, once: the first piece now, the
    // rest on the following turns.
    void load();
    void apply();

protected:
    void refresh() override;
    void showEvent(QShowEvent* event) override;

private:
    void loadPiece();
    void applyPiece();
    // Whether the draft differs from the stored rules, without copying the
    // whole text out of the editor unless it must.
    bool draftDiffers();

    QPlainTextEdit* m_editor;
    QPushButton* m_apply;
    bool m_loaded = false;
    bool m_loading = false;
    QString m_pending;       // the text still to go into the editor
    qsizetype m_offset = 0;  // how much of it is in
    std::string m_base;      // the stored rules the draft was last equal to
    bool m_edited = false;   // the draft changed since it equalled m_base
    std::string m_stored;    // the stored rules last seen, and their length in the editor's units
    qsizetype m_storedLength = 0;
    bool m_applying = false;   // the draft is being read out to be stored
    QTextBlock m_readBlock;    // the next line to read
    std::string m_applied;     // what was read so far
};

} // namespace ovelix
