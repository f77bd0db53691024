/*
 * Drives the filtering log page with an engine and a clock that the test moves by hand. Showing
 * the page sends a request for entries, recorded in engine->entryRequests as the sequence number
 * to continue after, with 0 meaning from the start. The test then plays the engine with
 * answerEntries and lets the next poll fall due with time.advance, so the two calls alternate: the
 * wait runs from the end of one exchange to the start of the next. What the page made of the
 * answers is read back from its filtered rows, its table and its detail pane.
 */
#include "app/ui/settings/FilteringLogView.h"

#include "tests/app/ui/settings/SettingsPageFixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <QToolButton>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

LogEntry entry(qint64 seq, QString action = QStringLiteral("allowed"))
{
    LogEntry e;
    e.seq = seq;
    e.time = 1767225600000.0 + double(seq);
    e.action = std::move(action);
    e.url = QStringLiteral("https://site.example/%1").arg(seq);
    return e;
}

// Both ends are included and the oldest comes first, the reverse of the table's order. range(4, 4)
// gives one entry, and a from above to gives an empty list.
QList<LogEntry> range(qint64 from, qint64 to, QString action = QStringLiteral("allowed"))
{
    QList<LogEntry> out;
    for (qint64 seq = from; seq <= to; ++seq)
        out.append(entry(seq, action));
    return out;
}

struct FilteringLogViewTest : test::SettingsPageFixture {
    std::unique_ptr<FilteringLogView> page;

    // The first request is sent while the page is being shown, so a test can answer it as soon as
    // open() returns. Anything the page must find at its start has to be set before this call.
    void open()
    {
        page = std::make_unique<FilteringLogView>(*model);
        page->resize(900, 600);
        page->show();
    }
    QTableView* table() { return find<QTableView>(page.get(), QStringLiteral("table")); }
    // Reads the rows left after the filters, from top to bottom, not the whole list the page
    // holds. An entry hidden by the checkbox or the search is missing here though the page still
    // has it.
    std::vector<qint64> rows()
    {
        std::vector<qint64> out;
        for (int row = 0; row < page->rows().rowCount(); ++row)
            out.push_back(page->rows().entryAt(row).seq);
        return out;
    }
};

} // namespace

TEST_F(FilteringLogViewTest, FetchesAtOnceThenEverySecondAfterTheNewestEntry)
{
    open();
    ASSERT_EQ(engine->entryRequests, (std::vector<std::int64_t>{0}));
    engine->answerEntries(range(1, 5));
    EXPECT_EQ(rows(), (std::vector<qint64>{5, 4, 3, 2, 1}));
    EXPECT_EQ(table()->model()->data(table()->model()->index(0, FilteringLogTableModel::AddressColumn)).toString(),
              QStringLiteral("https://site.example/5"));

    // The two steps pin the interval from both sides: nothing yet at 999 ms, the second request at
    // exactly 1000 ms. It continues after 5, the highest number received.
    time.advance(999ms);
    EXPECT_EQ(engine->entryRequests.size(), 1u); // the second runs from the end of the first exchange
    time.advance(1ms);
    EXPECT_EQ(engine->entryRequests.back(), 5);
    // A failed fetch answers nothing new: the table keeps its rows, polling goes on.
    engine->answerEntries({});
    EXPECT_EQ(rows().size(), 5u);
    time.advance(1s);
    // With nothing new received the starting point stays put, so the three requests carry 0, 5 and
    // 5.
    EXPECT_EQ(engine->entryRequests.back(), 5);
    EXPECT_EQ(engine->entryRequests.size(), 3u);

    // Leaving the screen ends the loop and drops the exchange under way.
    page->hide();
    // The third request was never answered, so it is still open when the page hides; that is what
    // makes this check meaningful.
    EXPECT_TRUE(engine->entriesCancelled);
    time.advance(10s);
    EXPECT_EQ(engine->entryRequests.size(), 3u);
    // Counting requests would not show a timer that keeps firing without fetching, so the clock's
    // queue is checked as well.
    EXPECT_EQ(time.pendingCount(), 0u);
}

TEST_F(FilteringLogViewTest, PauseFetchesNothingAndResumeCatchesUp)
{
    open();
    engine->answerEntries(range(1, 2));
    auto* pause = find<QToolButton>(page.get(), QStringLiteral("pause"));
    EXPECT_EQ(pause->text(), QStringLiteral("Pause"));
    pause->click();
    EXPECT_TRUE(page->paused());
    EXPECT_EQ(pause->text(), QStringLiteral("Resume"));
    // Five intervals pass, yet the count stays at the one request made by open().
    time.advance(5s);
    EXPECT_EQ(engine->entryRequests.size(), 1u);
    EXPECT_EQ(rows().size(), 2u);

    pause->click();
    EXPECT_EQ(pause->text(), QStringLiteral("Pause"));
    time.advance(1s); // the loop ticked on while paused: the next pass fetches within a second
    ASSERT_EQ(engine->entryRequests.size(), 2u);
    // The request continues after 2, the last entry seen before the pause, so entries 3 to 5 that
    // arose meanwhile are not skipped.
    EXPECT_EQ(engine->entryRequests.back(), 2);
    engine->answerEntries(range(3, 5));
    EXPECT_EQ(rows(), (std::vector<qint64>{5, 4, 3, 2, 1}));
}

TEST_F(FilteringLogViewTest, ClearEmptiesAtOnceAsksTheEngineAndStartsOverFromZero)
{
    open();
    engine->answerEntries(range(1, 3));
    find<QToolButton>(page.get(), QStringLiteral("clear"))->click();
    // Nothing has answered the POST yet: the table empties on the click itself, not on the
    // engine's reply.
    EXPECT_EQ(page->rows().rowCount(), 0);
    ASSERT_EQ(engine->calls.size(), 1u);
    EXPECT_EQ(engine->calls[0]->method, QByteArray("POST"));
    EXPECT_EQ(engine->calls[0]->path, QStringLiteral("/log/clear"));
    EXPECT_FALSE(engine->calls[0]->body.has_value());
    time.advance(1s);
    // Had the page kept its old position, this would be 3. Clearing forgets it along with the
    // rows.
    EXPECT_EQ(engine->entryRequests.back(), 0);
    engine->answerEntries(range(4, 4));
    EXPECT_EQ(rows(), (std::vector<qint64>{4}));
}

TEST_F(FilteringLogViewTest, BlockedOnlyAndSearchFilterTheTable)
{
    open();
    // Entries 1 and 2 are blocked, 3 and 4 modified, 5 redirected, so each kind can be told apart
    // by its numbers.
    QList<LogEntry> entries = range(1, 2, QStringLiteral("blocked"));
    entries += range(3, 4, QStringLiteral("modified"));
    entries += range(5, 5, QStringLiteral("redirected"));
    engine->answerEntries(entries);
    find<QCheckBox>(page.get(), QStringLiteral("onlyBlocked"))->click();
    // A redirected entry counts as blocked for this filter, a modified one does not.
    EXPECT_EQ(rows(), (std::vector<qint64>{5, 2, 1}));
    // The search narrows what the checkbox has left and ignores case: of 5, 2 and 1, only the
    // address ending in /2 matches the upper-case text.
    find<QLineEdit>(page.get(), QStringLiteral("search"))->setText(QStringLiteral("SITE.EXAMPLE/2"));
    EXPECT_EQ(rows(), (std::vector<qint64>{2}));
    EXPECT_EQ(find<QLineEdit>(page.get(), QStringLiteral("search"))->placeholderText(),
              QStringLiteral("Filter by address, rule or app"));
}

TEST_F(FilteringLogViewTest, DetailPaneFollowsTheSelectedEntryInTheWholeList)
{
    open();
    QList<LogEntry> entries = range(1, 3);
    // List index and table row run in opposite directions: entries[1] is seq 2 and lands in row 1,
    // entries[2] is seq 3 and lands in row 0.
    entries[1].rule = QStringLiteral("||ads.example^");
    entries[1].source = QStringLiteral("https://news.example/");
    entries[1].app = QStringLiteral("Firefox");
    entries[2].action = QStringLiteral("error");
    entries[2].error = QStringLiteral("The upstream closed the connection.");
    engine->answerEntries(entries);
    EXPECT_FALSE(shown(page.get(), QStringLiteral("detail")));

    table()->selectRow(1); // seq 2
    EXPECT_EQ(page->selected(), 2);
    EXPECT_TRUE(shown(page.get(), QStringLiteral("detail")));
    EXPECT_TRUE(shown(page.get(), QStringLiteral("detailDivider")));
    EXPECT_EQ(text(page.get(), QStringLiteral("detailUrl")), QStringLiteral("https://site.example/2"));
    EXPECT_EQ(text(page.get(), QStringLiteral("detailRule")), QStringLiteral("Rule: ||ads.example^"));
    EXPECT_EQ(text(page.get(), QStringLiteral("detailSource")),
              QStringLiteral("Requested by https://news.example/ in Firefox"));
    EXPECT_FALSE(shown(page.get(), QStringLiteral("detailError")));
    table()->selectRow(0); // seq 3, which failed
    EXPECT_EQ(page->selected(), 3);
    EXPECT_TRUE(shown(page.get(), QStringLiteral("detailError")));
    EXPECT_EQ(text(page.get(), QStringLiteral("detailError")), QStringLiteral("The upstream closed the connection."));
    table()->selectRow(1);

    // Hidden by the filter, the entry stays in the pane.
    find<QCheckBox>(page.get(), QStringLiteral("onlyBlocked"))->click();
    // The actions are allowed, allowed and error, and none of them passes the filter, so an entry
    // that failed is not treated as blocked.
    EXPECT_EQ(page->rows().rowCount(), 0);
    EXPECT_TRUE(shown(page.get(), QStringLiteral("detail")));

    // Gone from the list, it leaves the pane while the selection keeps its value.
    page->clear();
    EXPECT_FALSE(shown(page.get(), QStringLiteral("detail")));
    EXPECT_EQ(page->selected(), 2);
}

TEST_F(FilteringLogViewTest, EntriesCutByTheLimitLeaveTheBottom)
{
    open();
    // 2990 entries and 15 more make 3005. With room for 3000 the five oldest, 1 to 5, go, so the
    // bottom row 2999 holds seq 6 and the top row seq 3005.
    engine->answerEntries(range(1, 2990));
    time.advance(1s);
    engine->answerEntries(range(2991, 3005));
    EXPECT_EQ(page->rows().rowCount(), 3000);
    EXPECT_EQ(page->rows().entryAt(2999).seq, 6);
    EXPECT_EQ(page->rows().entryAt(0).seq, 3005);
}

TEST_F(FilteringLogViewTest, ASelectedEntryCutByTheLimitLeavesThePaneButKeepsTheSelection)
{
    open();
    // Exactly 3000 entries fill the list without a cut, which keeps seq 1 in the last row, ready
    // to be selected. The two that follow push out 1 and 2.
    engine->answerEntries(range(1, 3000));
    table()->selectRow(2999); // seq 1, the oldest
    ASSERT_EQ(page->selected(), 1);
    EXPECT_TRUE(shown(page.get(), QStringLiteral("detail")));
    time.advance(1s);
    engine->answerEntries(range(3001, 3002));
    EXPECT_EQ(page->selected(), 1);
    EXPECT_FALSE(shown(page.get(), QStringLiteral("detail")));
}

// Scrolled down, the user keeps reading the same rows while new entries come
// in above them; at the top, the newest come into view.
TEST_F(FilteringLogViewTest, ScrolledDownTheRowsInViewStayWhileNewOnesArrive)
{
    open();
    page->resize(760, 520);
    settle();
    engine->answerEntries(range(1, 300));
    settle();
    QScrollBar* bar = table()->verticalScrollBar();
    // If everything fitted, the bar could not move and the checks below would test nothing.
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    settle();
    // Compares by sequence number, since the row number of the same entry shifts by 40 when 40
    // entries come in above it.
    auto topSeq = [&] {
        const QModelIndex top = table()->indexAt(QPoint(0, 0));
        return page->rows().entryAt(top.row()).seq;
    };
    // The row at the top edge may be partly scrolled out, giving a negative top. Checking this
    // offset too catches a jump of less than one row, which the sequence number would not show.
    auto topOffset = [&] { return table()->visualRect(table()->indexAt(QPoint(0, 0))).top(); };
    const qint64 before = topSeq();
    const int offset = topOffset();
    time.advance(1s);
    engine->answerEntries(range(301, 340));
    settle();
    EXPECT_EQ(topSeq(), before);
    EXPECT_EQ(topOffset(), offset);

    bar->setValue(bar->minimum());
    settle();
    time.advance(1s);
    engine->answerEntries(range(341, 345));
    settle();
    EXPECT_EQ(topSeq(), 345) << "at the top the newest entry shows";
}

// However narrow the page, the address keeps a readable width (the table
// scrolls sideways instead); wide, Address and Rule share what is left.
TEST_F(FilteringLogViewTest, TheAddressColumnKeepsAReadableWidth)
{
    open();
    engine->answerEntries(range(1, 5));
    QHeaderView* header = table()->horizontalHeader();
    for (const int width : {480, 900, 1400}) {
        SCOPED_TRACE(width);
        page->resize(width, 520);
        settle();
        const int address = header->sectionSize(FilteringLogTableModel::AddressColumn);
        const int rule = header->sectionSize(FilteringLogTableModel::RuleColumn);
        EXPECT_GE(address, FilteringLogView::kAddressMinimumWidth);
        EXPECT_GE(rule, FilteringLogView::kRuleMinimumWidth);
        EXPECT_GE(address, rule);
        int all = 0;
        for (int c = 0; c < FilteringLogTableModel::ColumnCount; ++c)
            all += header->sectionSize(c);
        // When the minimum widths add up to more than the viewport the table scrolls sideways, so
        // filling it is expected only if the columns fit. One pixel of slack is allowed.
        if (all <= table()->viewport()->width())
            EXPECT_GE(all, table()->viewport()->width() - 1) << "wide, the columns fill the table";
    }
}
