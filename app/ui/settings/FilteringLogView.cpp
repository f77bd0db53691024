/*
 * Shows the engine's filtering log as a live table with search, a blocked-only switch, pause,
 * clear and a detail area for the selected entry. While the widget is visible, poll fetches
 * entries after the last known sequence number, the reply goes into the table model, and the next
 * poll is scheduled only then, so fetches do not overlap. The selection is kept as a sequence
 * number in m_selected rather than as a row, because rows shift with each arrival and vanish under
 * a filter. refreshDetail looks that number up again whenever the list may have changed.
 */
#include "app/ui/settings/FilteringLogView.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/Symbols.h"
#include "app/ui/common/TextStyle.h"
#include "app/ui/common/Widgets.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QScrollBar>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ovelix {

namespace {

// Addresses are cut in the middle, where they say least; the rest at the end.
// Times keep the table's font: its digits are of equal width already, and a
// 12-hour time with its marker still fits the column.
class LogCellDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = index.column() == FilteringLogTableModel::AddressColumn ? Qt::ElideMiddle
                                                                                         : Qt::ElideRight;
    }
};

// Plain text is forced because a QLabel otherwise guesses the format, and an address or rule that
// looks like markup would be rendered instead of shown. The caller may replace the font
// afterwards.
QLabel* detailLabel(const QString& objectName, bool selectable, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setFont(monoFont(TextStyle::caption));
    label->setWordWrap(true);
    if (selectable)
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

FilteringLogView::FilteringLogView(HalvonModel& model, QWidget* parent)
    : QWidget(parent), m_model(model), m_engine(model.engine()), m_scheduler(model.scheduler()),
      m_rows(new FilteringLogTableModel(QLocale(), model.timeZone(), this))
{
    setObjectName(QStringLiteral("FilteringLogView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("toolbar"));
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 6, 10, 6);
    m_search = new QLineEdit(bar);
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setPlaceholderText(tr("Filter by address, rule or app"));
    m_search->setClearButtonEnabled(true);
    m_onlyBlocked = new QCheckBox(tr("Blocked Only"), bar);
    m_onlyBlocked->setObjectName(QStringLiteral("onlyBlocked"));
    m_pause = new QToolButton(bar);
    m_pause->setObjectName(QStringLiteral("pause"));
    m_pause->setCheckable(true);
    m_pause->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_clear = new QToolButton(bar);
    m_clear->setObjectName(QStringLiteral("clear"));
    m_clear->setText(tr("Clear"));
    m_clear->setIcon(Symbols::icon(QStringLiteral("trash")));
    m_clear->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    barLayout->addWidget(m_search, 1);
    barLayout->addSpacing(12);
    barLayout->addWidget(m_onlyBlocked);
    barLayout->addWidget(m_pause);
    barLayout->addWidget(m_clear);
    layout->addWidget(bar);

    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("table"));
    m_table->setModel(m_rows);
    // The view does not take ownership of a delegate, so the table is made its parent.
    m_table->setItemDelegate(new LogCellDelegate(m_table));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setShowGrid(false);
    m_table->setWordWrap(false);
    m_table->setAlternatingRowColors(true);
    m_table->verticalHeader()->hide();
    // One fixed height for all rows spares the table from measuring thousands of them.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 6);
    QHeaderView* header = m_table->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    // The widths the layout asks for, widened where this desktop's font needs
    // more for a whole time of day or the longest result.
    const QFontMetrics metrics(m_table->font());
    const QString sampleTime =
        FilteringLogTableModel::timeText(1767268800000.0 - 1000, QLocale(), QTimeZone::utc()); // 11:59:59 PM
    int resultWidth = 0;
    // Lists the actions that resultLabel knows, plus "allowed" for its fallback. A new label
    // belongs here too, or it may be cut off in the column.
    for (const char* action : {"blocked", "redirected", "modified", "allowlisted", "tunnel", "error", "allowed"})
        resultWidth = std::max(resultWidth,
                               metrics.horizontalAdvance(FilteringLogTableModel::resultLabel(QLatin1String(action))));
    // In column order: Time, Result, App, Type. If the sample time is 60 pixels wide, the first
    // column gets max(70, 74) = 74; at 50 pixels it stays at 70.
    const int fixed[] = {std::max(70, metrics.horizontalAdvance(sampleTime) + 14), std::max(86, resultWidth + 14), 110,
                         96};
    for (int column = 0; column < 4; ++column) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        header->resizeSection(column, fixed[column]);
    }
    // Address and Rule share what is left, each kept readable: in a narrow
    // window the table scrolls sideways rather than squeezing the address.
    header->setSectionResizeMode(FilteringLogTableModel::AddressColumn, QHeaderView::Fixed);
    header->setSectionResizeMode(FilteringLogTableModel::RuleColumn, QHeaderView::Fixed);
    header->setStretchLastSection(false);
    m_table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The viewport is watched rather than this widget, because its width also changes when the
    // vertical scroll bar comes or goes.
    m_table->viewport()->installEventFilter(this);
    layOutColumns();
    layout->addWidget(m_table, 1);

    m_divider = new QFrame(this);
    m_divider->setObjectName(QStringLiteral("detailDivider"));
    m_divider->setFrameShape(QFrame::HLine);
    m_divider->setFrameShadow(QFrame::Plain);
    layout->addWidget(m_divider);
    m_detail = new QWidget(this);
    m_detail->setObjectName(QStringLiteral("detail"));
    auto* detailLayout = new QVBoxLayout(m_detail);
    detailLayout->setContentsMargins(10, 10, 10, 10);
    detailLayout->setSpacing(4);
    m_detailUrl = detailLabel(QStringLiteral("detailUrl"), true, m_detail);
    m_detailRule = detailLabel(QStringLiteral("detailRule"), true, m_detail);
    m_detailSource = detailLabel(QStringLiteral("detailSource"), false, m_detail);
    m_detailSource->setFont(styleFont(TextStyle::caption));
    m_detailError = detailLabel(QStringLiteral("detailError"), true, m_detail);
    m_detailError->setFont(styleFont(TextStyle::caption));
    setTextColor(m_detailError, toneColor(FilteringLogTableModel::resultTone(QStringLiteral("error"))));
    // At most three lines of a long address are shown. With a line spacing of 14 pixels the limit
    // is 44.
    m_detailUrl->setMaximumHeight(3 * m_detailUrl->fontMetrics().lineSpacing() + 2);
    setTextColor(m_detailRule, secondaryColor());
    setTextColor(m_detailSource, secondaryColor());
    detailLayout->addWidget(m_detailUrl);
    detailLayout->addWidget(m_detailRule);
    detailLayout->addWidget(m_detailError);
    detailLayout->addWidget(m_detailSource);
    layout->addWidget(m_detail);

    // A new filter resets the model and the table forgets its current row, so reselect has to
    // follow setSearch; the same holds for the switch below.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_rows->setSearch(text);
        reselect();
    });
    connect(m_onlyBlocked, &QCheckBox::toggled, this, [this](bool on) {
        m_rows->setOnlyBlocked(on);
        reselect();
    });
    connect(m_pause, &QToolButton::toggled, this, [this](bool on) { setPaused(on); });
    connect(m_clear, &QToolButton::clicked, this, [this] { clear(); });
    // Must come after setModel, which gives the table a new selection model; a connection made
    // earlier would listen to the old one.
    connect(m_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                // Only the user's choice selects: when trimmed rows take the
                // current one along, the view moves on by itself and the
                // selection keeps naming the entry that left.
                if (current.isValid() && !m_rows->isTrimming())
                    setSelected(m_rows->entryAt(current.row()).seq);
            });
    connect(m_rows, &QAbstractItemModel::modelReset, this, [this] { refreshDetail(); });

    // The button is already unchecked, so no toggle signal comes; this call gives it its first
    // text and icon.
    setPaused(false);
    refreshDetail();
}

FilteringLogView::~FilteringLogView()
{
    // The timer and the fetch both hold callbacks that use this object, so they are cancelled
    // before it goes away.
    stopPolling();
}

// Pausing stops new fetches but not the timer, and a fetch already under way still delivers its
// entries.
void FilteringLogView::setPaused(bool paused)
{
    m_paused = paused;
    // setChecked emits toggled, which calls this method again with the same value; the comparison
    // ends it there.
    if (m_pause->isChecked() != paused)
        m_pause->setChecked(paused);
    m_pause->setText(paused ? tr("Resume") : tr("Pause"));
    m_pause->setIcon(Symbols::icon(paused ? QStringLiteral("play.fill") : QStringLiteral("pause.fill")));
}

// Sets only the number and the detail area; the table's highlighted row is left as it is. An empty
// value hides the detail.
void FilteringLogView::setSelected(std::optional<qint64> seq)
{
    m_selected = seq;
    refreshDetail();
}

void FilteringLogView::clear()
{
    // The model's reset signal runs refreshDetail, which no longer finds the selected entry and
    // hides the detail area.
    m_rows->clear();
    // The reply says nothing the page needs; the list is already empty.
    m_engine.request("POST", QStringLiteral("/log/clear"), std::nullopt, [](std::optional<QByteArray>) {});
}

void FilteringLogView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    startPolling();
}

void FilteringLogView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    stopPolling();
}

void FilteringLogView::startPolling()
{
    // A second show event without a hide in between must not start a second chain of polls.
    if (m_polling)
        return;
    m_polling = true;
    poll();
}

void FilteringLogView::stopPolling()
{
    // Cleared first, so that a callback that still runs during the cancelling cannot schedule
    // another poll.
    m_polling = false;
    if (m_next) {
        m_scheduler.cancel(m_next);
        m_next = 0;
    }
    // The cancel function is taken out of m_inFlight before it is called, so the member is already
    // empty whatever the call sets off.
    if (auto cancel = std::exchange(m_inFlight, nullptr))
        cancel();
}

void FilteringLogView::poll()
{
    if (!m_polling)
        return;
    if (m_paused) {
        // The timer keeps turning while paused, so Resume needs no restart: the next tick fetches
        // from the last held sequence number.
        scheduleNext();
        return;
    }
    m_inFlight = m_engine.fetchLogEntries(m_rows->lastSequence(), [this](QList<LogEntry> entries) {
        m_inFlight = nullptr;
        appendKeepingView(entries);
        refreshDetail(); // the selected entry may have been cut
        // The interval runs from the reply, not from the request, so a slow engine is not asked
        // again before it has answered.
        scheduleNext();
    });
}

void FilteringLogView::appendKeepingView(const QList<LogEntry>& entries)
{
    QScrollBar* bar = m_table->verticalScrollBar();
    // At the top the newest rows come into view; scrolled down, the rows the
    // user is reading stay where they are while new ones arrive above them.
    const QModelIndex top = m_table->indexAt(QPoint(0, 0));
    if (bar->value() == bar->minimum() || !top.isValid()) {
        m_rows->append(entries);
        return;
    }
    // Remembered by sequence number, since rows move: if the row at the top is 20 and 3 passing
    // entries arrive, it becomes row 23.
    const qint64 anchor = m_rows->entryAt(top.row()).seq;
    const int offset = m_table->visualRect(top).top();
    m_rows->append(entries);
    const int row = m_rows->rowOf(anchor);
    if (row < 0)
        return; // cut from the list meanwhile
    m_table->scrollTo(m_rows->index(row, top.column()), QAbstractItemView::PositionAtTop);
    // Restores a partly scrolled row. If its top was at -5, scrollTo puts it at 0 and adding 5 to
    // the bar brings back -5. With scrolling per item the bar counts rows, so a pixel offset would
    // not fit.
    if (m_table->verticalScrollMode() == QAbstractItemView::ScrollPerPixel)
        bar->setValue(bar->value() - offset);
}

bool FilteringLogView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_table->viewport() && event->type() == QEvent::Resize)
        layOutColumns();
    // Passes the base class's answer on, so the viewport still handles the resize itself.
    return QWidget::eventFilter(watched, event);
}

void FilteringLogView::layOutColumns()
{
    QHeaderView* header = m_table->horizontalHeader();
    int fixed = 0;
    for (int column = 0; column < FilteringLogTableModel::AddressColumn; ++column)
        fixed += header->sectionSize(column);
    // With a viewport of 1000 and fixed columns of 374, 626 remain: the address gets 375 and the
    // rule 251, if both exceed their minimums. In a very narrow window the remainder can be
    // negative, and the minimums then apply.
    const int rest = m_table->viewport()->width() - fixed;
    const int address = std::max(kAddressMinimumWidth, rest * 3 / 5);
    header->resizeSection(FilteringLogTableModel::AddressColumn, address);
    header->resizeSection(FilteringLogTableModel::RuleColumn, std::max(kRuleMinimumWidth, rest - address));
}

void FilteringLogView::scheduleNext()
{
    // The reply to a fetch ends here too, and polling may have stopped by then.
    if (!m_polling)
        return;
    m_next = m_scheduler.schedule(kPollInterval, [this] {
        // The timer has fired, so its handle is forgotten before poll runs; stopPolling would
        // otherwise cancel one that is already used up.
        m_next = 0;
        poll();
    });
}

void FilteringLogView::reselect()
{
    // A rebuilt table forgets its selection; the selected entry keeps its place.
    if (!m_selected)
        return;
    const int row = m_rows->rowOf(*m_selected);
    // When the filter hides the entry, no row is marked, but m_selected stays. The detail remains
    // visible, and the row is marked again once a later filter lets the entry through.
    if (row >= 0) {
        m_table->selectionModel()->setCurrentIndex(m_rows->index(row, 0), QItemSelectionModel::ClearAndSelect
                                                                                | QItemSelectionModel::Rows);
    }
    refreshDetail();
}

void FilteringLogView::refreshDetail()
{
    // Looks among all held entries, not just the visible ones. The pointer is used only within
    // this call, because a later append may cut the entry.
    const LogEntry* entry = m_selected ? m_rows->entry(*m_selected) : nullptr;
    m_divider->setVisible(entry != nullptr);
    m_detail->setVisible(entry != nullptr);
    if (!entry)
        return;
    const auto detail = FilteringLogTableModel::detail(*entry);
    m_detailUrl->setText(detail.url);
    m_detailRule->setVisible(detail.ruleLine.has_value());
    m_detailRule->setText(detail.ruleLine.value_or(QString()));
    m_detailSource->setVisible(detail.sourceLine.has_value());
    m_detailSource->setText(detail.sourceLine.value_or(QString()));
    m_detailError->setVisible(detail.errorLine.has_value());
    m_detailError->setText(detail.errorLine.value_or(QString()));
}

} // namespace ovelix
