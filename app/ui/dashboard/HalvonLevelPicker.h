#pragma once

#include "core/ProtectionLevel.h"

#include <QScrollArea>

#include <array>

namespace ovelix {

class HalvonModel;
class LevelCard;
class QueuedRefresh;

// The Protection tab: the four preset levels as large cards, the current one
// marked, and a note on what higher levels cost.
class HalvonLevelPicker : public QScrollArea {
    Q_OBJECT
public:
    explicit HalvonLevelPicker(HalvonModel& model, QWidget* parent = nullptr);

    // Applies a preset to a copy of the shared settings with the preferred
    // languages and stores it; an unchanged result writes nothing.
    static void selectLevel(HalvonModel& model, ProtectionLevel level);

    void refresh();
    QueuedRefresh& refresher() const { return *m_refresh; }

private:
    HalvonModel& m_model;
    std::array<LevelCard*, 4> m_cards{};
    QueuedRefresh* m_refresh;
};

} // namespace ovelix
