/*
 * Builds a save or open dialog and hands it to openDialog(), which shows it and turns its finished
 * signal into one call of the caller's callback. The dialog deletes itself on close, so neither
 * method keeps a pointer to it.
 */
#include "platform/filepanels/linux/FileDialogPanels.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include <memory>

namespace ovelix {

namespace {

void openDialog(QFileDialog* dialog, FilePanels::Done done)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // One answer per panel, whichever way it closes.
    auto answer = std::make_shared<FilePanels::Done>(std::move(done));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) {
        if (!*answer)
            return;
        // Emptied before the call, so a second finished signal, even one raised inside the
        // callback, finds nothing to run.
        const auto call = std::exchange(*answer, nullptr);
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty())
            call(files.first());
        else
            call(std::nullopt);
    });
    dialog->open();
}

} // namespace

void FileDialogPanels::chooseSaveFile(QWidget* parent, const QString& fileName, const QString& filter, Done done)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    auto* dialog = new QFileDialog(parent, QString(), QDir(folder).filePath(fileName), filter);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // Added when the typed name has no suffix, whatever the filter says: "rules" becomes
    // "rules.json".
    dialog->setDefaultSuffix(QStringLiteral("json"));
    openDialog(dialog, std::move(done));
}

void FileDialogPanels::chooseOpenFile(QWidget* parent, const QString& filter, Done done)
{
    auto* dialog = new QFileDialog(parent, QString(), QString(), filter);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    openDialog(dialog, std::move(done));
}

} // namespace ovelix
