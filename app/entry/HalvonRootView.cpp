#include "app/entry/HalvonRootView.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/QueuedRefresh.h"
#include "app/ui/common/Symbols.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/dashboard/HalvonHomeView.h"
#include "app/ui/dashboard/HalvonLevelPicker.h"
#include "app/ui/dashboard/HalvonSetupSheet.h"
#include "app/ui/settings/SettingsPageFactory.h"

#include <QButtonGroup>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace ovelix {

namespace {

QWidget* makeUpdatingBar()
{
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("updatingBar"));
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::AlternateBase);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(8);
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0); // indeterminate
    spinner->setTextVisible(false);
    spinner->setFixedSize(60, 8);
    row->addWidget(spinner);
    auto* label = makeLabel(QStringLiteral("Updating filters\u2026"), styleFont(TextStyle::footnote),
                            QStringLiteral("updatingLabel"));
    setTextColor(label, secondaryColor());
    row->addWidget(label);
    row->addStretch(1);
    return bar;
}

} // namespace

HalvonRootView::HalvonRootView(HalvonModel& model, QWidget* parent)
    : QWidget(parent), m_model(model), m_refresh(new QueuedRefresh([this] { refresh(); }, this))
{
    setObjectName(QStringLiteral("rootView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The segmented tab picker, centred at the top.
    auto* picker = new QWidget;
    picker->setObjectName(QStringLiteral("tabPicker"));
    picker->setAccessibleName(QStringLiteral("View"));
    auto* pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(0, 8, 0, 8);
    pickerRow->setSpacing(0);
    pickerRow->addStretch(1);
    m_tabs = new QButtonGroup(this);
    m_tabs->setExclusive(true);
    for (HalvonTab tab : kAllHalvonTabs) {
        auto* button = new QToolButton;
        button->setObjectName(QStringLiteral("tab.") + rawValue(tab));
        button->setText(title(tab));
        button->setIcon(Symbols::icon(symbol(tab)));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setCheckable(true);
        button->setAutoRaise(false);
        button->setChecked(tab == m_tab);
        m_tabs->addButton(button, int(tab));
        pickerRow->addWidget(button);
    }
    pickerRow->addStretch(1);
    connect(m_tabs, &QButtonGroup::idClicked, this, [this](int id) { setTab(HalvonTab(id)); });
    column->addWidget(picker);

    // The three tabs.
    m_content = new QStackedWidget;
    m_content->setObjectName(QStringLiteral("content"));
    auto* home = new HalvonHomeView(m_model, [this](std::optional<HalvonSection> s) { setSection(s); });
    m_content->addWidget(home);
    m_content->addWidget(new HalvonLevelPicker(m_model));

    auto* split = new QSplitter(Qt::Horizontal);
    split->setObjectName(QStringLiteral("settingsSplit"));
    split->setChildrenCollapsible(false);
    m_sidebar = new QListWidget;
    m_sidebar->setObjectName(QStringLiteral("sidebar"));
    m_sidebar->setMinimumWidth(190);
    m_sidebar->setIconSize(QSize(16, 16));
    m_sidebar->setSpacing(2);
    m_sidebar->setFrameShape(QFrame::NoFrame);
    for (HalvonSection section : kAllHalvonSections) {
        auto* item = new QListWidgetItem(Symbols::icon(sidebarSymbol(section)), title(section), m_sidebar);
        item->setData(Qt::UserRole, int(section));
    }
    m_sidebar->setCurrentRow(0);
    connect(m_sidebar, &QListWidget::itemSelectionChanged, this, [this] {
        const QList<QListWidgetItem*> chosen = m_sidebar->selectedItems();
        const std::optional<HalvonSection> section =
            chosen.isEmpty() ? std::nullopt : std::optional(HalvonSection(chosen.first()->data(Qt::UserRole).toInt()));
        if (section == m_section)
            return;
        m_section = section;
        showPage();
    });
    split->addWidget(m_sidebar);
    auto* detail = new QWidget;
    detail->setObjectName(QStringLiteral("detail"));
    m_detail = new QVBoxLayout(detail);
    m_detail->setContentsMargins(20, 12, 20, 12);
    m_detailTitle = makeLabel(QString(), styleFont(TextStyle::title3, QFont::Bold), QStringLiteral("detailTitle"));
    m_detail->addWidget(m_detailTitle);
    split->addWidget(detail);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({210, 810});
    m_content->addWidget(split);
    column->addWidget(m_content, 1);

    m_updatingBar = makeUpdatingBar();
    m_updatingBar->setVisible(false);
    column->addWidget(m_updatingBar);

    showPage();
    connect(&m_model, &HalvonModel::changed, m_refresh, &QueuedRefresh::request);
    refresh();
}

HalvonRootView::~HalvonRootView()
{
    // The sheet and the alert are windows of their own; they go with the view.
    delete m_sheet.data();
    delete m_alert.data();
}

void HalvonRootView::setTab(HalvonTab tab)
{
    m_tab = tab;
    if (QAbstractButton* button = m_tabs->button(int(tab)))
        button->setChecked(true);
    m_content->setCurrentIndex(int(tab));
}

void HalvonRootView::setSection(std::optional<HalvonSection> section)
{
    if (section != m_section) {
        m_section = section;
        const QSignalBlocker quiet(m_sidebar);
        m_sidebar->clearSelection();
        if (section) {
            m_sidebar->setCurrentRow(int(*section));
            m_sidebar->item(int(*section))->setSelected(true);
        }
        showPage();
    }
    if (section)
        setTab(HalvonTab::settings);
}

void HalvonRootView::startOver()
{
    setSection(HalvonSection::settings);
    setTab(HalvonTab::home);
}

QString HalvonRootView::detailTitle() const
{
    return m_detailTitle->text();
}

void HalvonRootView::showPage()
{
    const HalvonSection shown = m_section.value_or(HalvonSection::settings);
    m_detailTitle->setText(m_section ? title(*m_section) : QStringLiteral("General"));
    // A new page each time, with fresh view state.
    if (m_page) {
        m_detail->removeWidget(m_page);
        m_page->deleteLater();
        m_page->hide();
    }
    m_page = makeSettingsPage(shown, m_model, nullptr);
    m_detail->addWidget(m_page, 1);
}

void HalvonRootView::refresh()
{
    const EngineState* state = m_model.engine().state();
    m_updatingBar->setVisible(state && state->updating);
    presentSetup(m_model.showingSetup());
    presentAlert(m_model.alert());
}

void HalvonRootView::presentSetup(bool showing)
{
    if (!showing) {
        if (m_sheet) {
            QDialog* sheet = m_sheet;
            m_sheet = nullptr;
            sheet->hide();
            sheet->deleteLater();
        }
        return;
    }
    if (m_sheet)
        return;
    auto* sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("setupDialog"));
    sheet->setWindowTitle(QStringLiteral("Finish Setup"));
    sheet->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* content = new HalvonSetupSheet(m_model, sheet);
    layout->addWidget(content);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Dismissing the sheet by any means clears the model's flag.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_sheet == sheet) {
            m_sheet = nullptr;
            sheet->deleteLater();
            m_model.setShowingSetup(false);
        }
    });
    m_sheet = sheet;
    sheet->open();
}

void HalvonRootView::presentAlert(const std::optional<QString>& message)
{
    if (!message) {
        if (m_alert) {
            QMessageBox* box = m_alert;
            m_alert = nullptr;
            box->hide();
            box->deleteLater();
        }
        return;
    }
    if (m_alert) {
        m_alert->setText(*message);
        return;
    }
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("alert"));
    box->setWindowTitle(QStringLiteral("Ovelix"));
    box->setText(QStringLiteral("Ovelix"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(QString());
    box->setText(*message);
    box->setWindowModality(Qt::WindowModal);
    QPushButton* ok = box->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    ok->setObjectName(QStringLiteral("alertOK"));
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (m_alert == box) {
            m_alert = nullptr;
            box->deleteLater();
            m_model.setAlert(std::nullopt);
        }
    });
    m_alert = box;
    box->open();
}

void HalvonRootView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        emit firstShown();
    }
}

} // namespace ovelix
