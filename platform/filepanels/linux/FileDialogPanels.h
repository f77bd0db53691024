#pragma once

#include "platform/filepanels/Interface.h"

namespace ovelix {

// QFileDialog sheets opened with open(), never exec(), so the event loop
// keeps running while the user chooses.
class FileDialogPanels final : public FilePanels {
public:
    void chooseSaveFile(QWidget* parent, const QString& fileName, const QString& filter, Done done) override;
    void chooseOpenFile(QWidget* parent, const QString& filter, Done done) override;
};

} // namespace ovelix
