#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace ovelix {

// The system's file export and import panels. Both are window-modal and
// answer later, on the main thread: the chosen file's path, or none when the
// user cancelled. Nothing here blocks the event loop.
class FilePanels {
public:
    using Done = std::function<void(std::optional<QString> path)>;

    virtual ~FilePanels() = default;

    // Asks where to save a file, suggesting `fileName`; `filter` names the
    // type ("JSON (*.json)").
    virtual void chooseSaveFile(QWidget* parent, const QString& fileName, const QString& filter, Done done) = 0;
    // Asks for one existing file of the type `filter` names.
    virtual void chooseOpenFile(QWidget* parent, const QString& filter, Done done) = 0;
};

} // namespace ovelix
