#pragma once

#include "app/ui/settings/SettingsPage.h"

#include <QString>

#include <map>
#include <vector>

class QCheckBox;

namespace ovelix {

struct FilterList;

// The Extra Blocking page: adult-content lists, enforced safe search, the
// lists for this computer's languages and a switch per further language.
class HalvonExtraBlockingView final : public SettingsPage {
    Q_OBJECT
public:
    explicit HalvonExtraBlockingView(HalvonModel& model, QWidget* parent = nullptr);

    static QString languageName(const FilterList& list);
    struct LanguageRow {
        QString id;
        QString name;
        friend bool operator==(const LanguageRow&, const LanguageRow&) = default;
    };
    // The regional lists by display name (stable, by code points of the NFC
    // forms, not by the user's locale).
    static std::vector<LanguageRow> languageRows();

    bool blocksAdultSites() const;
    void setBlockAdultSites(bool on);
    void setMatchLanguages(bool on);

protected:
    void refresh() override;

private:
    struct Row {
        QCheckBox* box;
        QWidget* caption;
    };
    QCheckBox* m_adult;
    QCheckBox* m_safeSearch;
    QCheckBox* m_match;
    std::map<QString, Row> m_rows;
};

} // namespace ovelix
