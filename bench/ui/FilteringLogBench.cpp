// The filtering log's two hot paths, each followed by the table view's own
// update: a change of the search text over a full log, and a poll that brings
// 200 new entries. The baseline is the usual Qt shape, a QSortFilterProxyModel
// with a case-insensitive filter over a list model that inserts at the top.

#include "app/ui/settings/FilteringLogTableModel.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHeaderView>
#include <QSortFilterProxyModel>
#include <QTableView>

#include <memory>

namespace {

using namespace ovelix;

constexpr int kRing = 5000;
constexpr int kBatch = 200;

// An entry follows from its number alone, so both models get the same data. seq 4, for example,
// gives metrics.example, Firefox, "blocked" and the rule "||metrics.example^"; numbers not
// divisible by 4 are allowed and carry no rule.
LogEntry makeEntry(qint64 seq)
{
    static const char* hosts[] = {"news.example", "ads.tracker-network.example", "cdn.shop.example", "mail.example",
                                  "metrics.example"};
    static const char* apps[] = {"Firefox", "Chromium", "Thunderbird", "curl"};
    LogEntry e;
    e.seq = seq;
    e.time = 1767225600000.0 + double(seq) * 37;
    e.action = seq % 4 == 0 ? QStringLiteral("blocked") : QStringLiteral("allowed");
    e.url = QStringLiteral("https://%1/path/%2/resource.js?id=%3").arg(QLatin1String(hosts[seq % 5])).arg(seq % 97).arg(seq);
    e.app = QString::fromLatin1(apps[seq % 4]);
    e.type = QStringLiteral("script");
    if (seq % 4 == 0)
        e.rule = QStringLiteral("||%1^").arg(QLatin1String(hosts[seq % 5]));
    return e;
}

QList<LogEntry> batch(qint64 from, int count)
{
    QList<LogEntry> out;
    for (int i = 0; i < count; ++i)
        out.append(makeEntry(from + i));
    return out;
}

// Widgets need a QApplication and a process can have only one, so each benchmark calls this first
// and the first call creates it. argc and argv are static because they must stay valid as long as
// the application object.
QApplication& app()
{
    static int argc = 1;
    static char name[] = "filtering-log-bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// The view does not own the model. Callers declare the view after the model, so that it is
// destroyed first.
std::unique_ptr<QTableView> viewOf(QAbstractItemModel* model)
{
    auto view = std::make_unique<QTableView>();
    view->setModel(model);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->resize(1000, 700);
    view->show();
    // Handles the pending show and layout events here, so that they do not count towards the first
    // timed iteration.
    QApplication::processEvents();
    return view;
}

// The textbook shape: newest entries inserted at row 0, trimmed at the end,
// filtered by a proxy that tests every row on each change.
class ListLogModel final : public QAbstractTableModel {
public:
    // `entries` must not be empty, or the last inserted row would be -1. They come oldest first,
    // and prepending each in turn leaves the newest on top: 1, 2, 3 end up as 3, 2, 1.
    void append(const QList<LogEntry>& entries)
    {
        beginInsertRows({}, 0, int(entries.size()) - 1);
        for (const LogEntry& e : entries)
            m_rows.prepend(e);
        endInsertRows();
        if (m_rows.size() > FilteringLogTableModel::kLimit) {
            // Trimming is announced as a removal of its own, after the insertion has ended, so
            // attached views and proxies see two complete changes with matching row numbers.
            beginRemoveRows({}, FilteringLogTableModel::kLimit, int(m_rows.size()) - 1);
            m_rows.resize(FilteringLogTableModel::kLimit);
            endRemoveRows();
        }
    }
    const LogEntry& at(int row) const { return m_rows[row]; }
    int rowCount(const QModelIndex& = {}) const override { return int(m_rows.size()); }
    int columnCount(const QModelIndex& = {}) const override { return 6; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole)
            return {};
        const LogEntry& e = m_rows[index.row()];
        switch (index.column()) {
        case 0:
            return FilteringLogTableModel::timeText(e.time, QLocale(), QTimeZone::utc());
        case 1:
            return FilteringLogTableModel::resultLabel(e.action);
        case 2:
            return e.app.value_or(QString());
        case 3:
            return e.type.value_or(QString());
        case 4:
            return e.url;
        default:
            return e.rule.value_or(QString());
        }
    }

private:
    QList<LogEntry> m_rows;
};

class LogFilter final : public QSortFilterProxyModel {
public:
    QString search;
    void setSearch(const QString& text)
    {
        search = text;
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex&) const override
    {
        // The cast is unchecked, so the source model must be a ListLogModel. The test itself is
        // FilteringLogTableModel's own.
        const auto& e = static_cast<ListLogModel*>(sourceModel())->at(row);
        return FilteringLogTableModel::matches(e, search, false);
    }
};

void FilterChange(benchmark::State& state)
{
    app();
    FilteringLogTableModel model;
    model.append(batch(1, kRing));
    auto view = viewOf(&model);
    bool flip = false;
    for (auto _ : state) {
        // "metrics" and "TRACKER" each occur in one of the five hosts, that is in 1,000 of the
        // 5,000 entries, and not in the same ones. Each flip after the first thus asks for a
        // completely different set of rows.
        model.setSearch(flip ? QStringLiteral("TRACKER") : QStringLiteral("metrics"));
        // Inside the timed loop on purpose: the view's queued repaint is part of the cost being
        // measured.
        QApplication::processEvents();
        flip = !flip;
    }
}

void FilterChangeBaseline(benchmark::State& state)
{
    app();
    ListLogModel source;
    source.append(batch(1, kRing));
    LogFilter filter;
    filter.setSourceModel(&source);
    auto view = viewOf(&filter);
    bool flip = false;
    for (auto _ : state) {
        filter.setSearch(flip ? QStringLiteral("TRACKER") : QStringLiteral("metrics"));
        QApplication::processEvents();
        flip = !flip;
    }
}

void Refresh200(benchmark::State& state)
{
    app();
    FilteringLogTableModel model;
    model.append(batch(1, kRing));
    // Each of the five hosts contains "example", so a search is active during the refresh although
    // the text occurs in every entry.
    model.setSearch(QStringLiteral("example"));
    auto view = viewOf(&model);
    // Continues the numbering of the full log: the first batch is 5,001 to 5,200, the second
    // starts at 5,201.
    qint64 next = kRing + 1;
    for (auto _ : state) {
        model.append(batch(next, kBatch));
        QApplication::processEvents();
        next += kBatch;
    }
}

void Refresh200Baseline(benchmark::State& state)
{
    app();
    ListLogModel source;
    source.append(batch(1, kRing));
    LogFilter filter;
    filter.setSourceModel(&source);
    filter.setSearch(QStringLiteral("example"));
    auto view = viewOf(&filter);
    qint64 next = kRing + 1;
    for (auto _ : state) {
        source.append(batch(next, kBatch));
        QApplication::processEvents();
        next += kBatch;
    }
}

} // namespace

BENCHMARK(FilterChange)->Unit(benchmark::kMillisecond);
BENCHMARK(FilterChangeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(Refresh200)->Unit(benchmark::kMillisecond);
BENCHMARK(Refresh200Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
