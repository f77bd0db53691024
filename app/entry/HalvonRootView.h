#pragma once

#include "app/shell/HalvonSection.h"
#include "app/shell/HalvonTab.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QButtonGroup;
#include <QDialog>
class QLabel;
class QListWidget;
#include <QMessageBox>
class QStackedWidget;
class QVBoxLayout;

namespace ovelix {

class HalvonModel;
class QueuedRefresh;

// The main window's content: the tab picker (Home, Protection, Settings),
// the settings split view with its ten pages, the bar shown while the
// engine updates its filter lists, the setup sheet and the model's alert.
// Every new window starts on Home with General selected.
class HalvonRootView : public QWidget {
    Q_OBJECT
public:
    explicit HalvonRootView(HalvonModel& model, QWidget* parent = nullptr);
    ~HalvonRootView() override;

    HalvonTab tab() const { return m_tab; }
    void setTab(HalvonTab tab);

    // The section binding the Home view writes: a section also opens the
    // settings tab; none only clears the sidebar's selection.
    std::optional<HalvonSection> section() const { return m_section; }
    void setSection(std::optional<HalvonSection> section);

    // The page shown in the settings tab and its title.
    QWidget* currentPage() const { return m_page; }
    QString detailTitle() const;
    QDialog* setupSheet() const { return m_sheet; }
    QMessageBox* alertBox() const { return m_alert; }

    // Back to where every new window starts: Home, with General selected.
    void startOver();

    void refresh();
    QueuedRefresh& refresher() const { return *m_refresh; }

signals:
    // The first time the view is shown: the application starts the model.
    void firstShown();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showPage();
    void presentSetup(bool showing);
    void presentAlert(const std::optional<QString>& message);

    HalvonModel& m_model;
    HalvonTab m_tab = HalvonTab::home;
    std::optional<HalvonSection> m_section = HalvonSection::settings;
    QButtonGroup* m_tabs;
    QStackedWidget* m_content;
    QListWidget* m_sidebar;
    QLabel* m_detailTitle;
    QVBoxLayout* m_detail;
    QWidget* m_page = nullptr;
    QWidget* m_updatingBar;
    QPointer<QDialog> m_sheet;
    QPointer<QMessageBox> m_alert;
    QueuedRefresh* m_refresh;
    bool m_shown = false;
};

} // namespace ovelix
