#pragma once

#include "app/shell/HalvonSection.h"

#include <QWidget>

namespace ovelix {

class HalvonModel;

// A new page for `section`, with fresh view state, over the one model. The
// main window makes one each time the section is shown and deletes it when
// another is chosen.
QWidget* makeSettingsPage(HalvonSection section, HalvonModel& model, QWidget* parent = nullptr);

} // namespace ovelix
