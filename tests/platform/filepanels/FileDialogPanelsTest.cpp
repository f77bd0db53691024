#include "platform/filepanels/linux/FileDialogPanels.h"

#include "tests/support/TempDir.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>

#include <gtest/gtest.h>

using namespace ovelix;

namespace {

QApplication& app()
{
    static int argc = 1;
    static char name[] = "file-panels-test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv); // never torn down at exit
    return *instance;
}

QFileDialog* openDialog(QWidget& window)
{
    return window.findChild<QFileDialog*>();
}

} // namespace

// The panels are sheets on the window, shown without a nested event loop:
// the call returns at once and the answer comes when the panel closes.
TEST(FileDialogPanelsTest, OpenPanelAnswersOnceWhenItCloses)
{
    app();
    QWidget window;
    window.show();
    FileDialogPanels panels;
    std::vector<std::optional<QString>> answers;
    panels.chooseOpenFile(&window, QStringLiteral("JSON (*.json)"),
                          [&](std::optional<QString> path) { answers.push_back(path); });
    QPointer<QFileDialog> dialog = openDialog(window);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("JSON (*.json)")});
    EXPECT_TRUE(answers.empty());
    dialog->reject();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::nullopt);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(dialog); // closed panels do not pile up
}

TEST(FileDialogPanelsTest, SavePanelSuggestsTheNameAndGivesTheChosenPath)
{
    app();
    test::TempDir dir;
    QWidget window;
    window.show();
    FileDialogPanels panels;
    std::vector<std::optional<QString>> answers;
    panels.chooseSaveFile(&window, QStringLiteral("Ovelix Settings.json"), QStringLiteral("JSON (*.json)"),
                          [&](std::optional<QString> path) { answers.push_back(path); });
    QFileDialog* dialog = openDialog(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_TRUE(dialog->selectedFiles().value(0).endsWith(QStringLiteral("/Ovelix Settings.json")));
    const QString target = QString::fromStdString((dir.path() / "backup.json").string());
    dialog->selectFile(target);
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], target);
}
