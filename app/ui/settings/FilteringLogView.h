#pragma once

#include "app/shell/EngineControl.h"
#include "app/ui/settings/FilteringLogTableModel.h"
#include "core/Scheduler.h"

#include <QWidget>

#include <optional>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QTableView;
class QToolButton;

namespace ovelix {

class HalvonModel;

// The Filtering Log page: the engine's live request log, newest first, with
// a search filter, Blocked Only, Pause, Clear and a detail pane for the
// selected row. While on screen it asks the engine once a second for what
// was logged after the newest entry it holds; leaving the screen ends that.
class FilteringLogView final : public QWidget {
    Q_OBJECT
public:
    // The narrowest the Address and Rule columns get.
    static constexpr int kAddressMinimumWidth = 220;
    static constexpr int kRuleMinimumWidth = 110;

    static constexpr std::chrono::milliseconds kPollInterval{1000};

    explicit FilteringLogView(HalvonModel& model, QWidget* parent = nullptr);
    ~FilteringLogView() override;

    FilteringLogTableModel& rows() { return *m_rows; }
    bool paused() const { return m_paused; }
    const std::optional<qint64>& selected() const { return m_selected; }

    void setPaused(bool paused);
    void setSelected(std::optional<qint64> seq);
    // Empties the list at once and asks the engine to forget its log.
    void clear();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void startPolling();
    void stopPolling();
    void poll();
    void scheduleNext();
    // The Address and Rule columns' widths for the table's width.
    void layOutColumns();
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Adds new entries; scrolled away from the top, the rows in view stay put.
    void appendKeepingView(const QList<LogEntry>& entries);
    void refreshDetail();
    void reselect();

    HalvonModel& m_model;
    EngineControl& m_engine;
    Scheduler& m_scheduler;
    FilteringLogTableModel* m_rows;
    bool m_paused = false;
    std::optional<qint64> m_selected;
    bool m_polling = false;
    Scheduler::TaskId m_next = 0;
    EngineControl::Cancel m_inFlight;

    QLineEdit* m_search;
    QCheckBox* m_onlyBlocked;
    QToolButton* m_pause;
    QToolButton* m_clear;
    QTableView* m_table;
    QFrame* m_divider;
    QWidget* m_detail;
    QLabel* m_detailUrl;
    QLabel* m_detailRule;
    QLabel* m_detailSource;
    QLabel* m_detailError;
};

} // namespace ovelix
