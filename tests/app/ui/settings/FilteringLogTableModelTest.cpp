/*
 * Checks the table model behind the filtering log: its static functions for labels, filtering,
 * details and time, and then its rows as entries arrive. Entries are appended oldest first and
 * shown newest first, at most 3000 are kept, and search and the blocked filter decide which of
 * those become rows. Entries are found either by visible row or by sequence number, and the two
 * must not be mixed up. The small builders at the top produce entries whose action and time follow
 * from the sequence number.
 */
#include "app/ui/settings/FilteringLogTableModel.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace ovelix;
using Model = FilteringLogTableModel;

namespace {

// The default address contains "a.example", which the search in the incremental test relies on.
// Times are one second apart, so a higher sequence number is also a later entry.
LogEntry entry(qint64 seq, QString action = QStringLiteral("allowed"), QString url = QStringLiteral("https://a.example/"),
               std::optional<QString> rule = std::nullopt, std::optional<QString> app = std::nullopt)
{
    LogEntry e;
    e.seq = seq;
    e.time = 1767225600000.0 + double(seq) * 1000;
    e.action = std::move(action);
    e.url = std::move(url);
    e.rule = std::move(rule);
    e.app = std::move(app);
    return e;
}

// Both ends are included, and every third sequence number is blocked: range(1, 5) holds five
// entries, of which 3 is blocked. The row counts under the blocked filter follow from this.
QList<LogEntry> range(qint64 from, qint64 to)
{
    QList<LogEntry> out;
    for (qint64 seq = from; seq <= to; ++seq)
        out.append(entry(seq, seq % 3 == 0 ? QStringLiteral("blocked") : QStringLiteral("allowed")));
    return out;
}

// Lists the sequence numbers from the top row down. entryAt() takes a visible row, so the result
// reflects the filter as well as the order.
std::vector<qint64> shownSequence(const Model& model)
{
    std::vector<qint64> out;
    for (int row = 0; row < model.rowCount(); ++row)
        out.push_back(model.entryAt(row).seq);
    return out;
}

} // namespace

TEST(FilteringLogTableModelTest, ResultColumnFollowsTheActionExactly)
{
    struct Case {
        const char* action;
        const char* label;
        Tone tone;
    };
    // The action is compared exactly. An empty one or one in another case, such as "ERROR", falls
    // back to "Allowed" with the secondary tone.
    const Case cases[] = {
        {"blocked", "Blocked", Tone::red},           {"redirected", "Neutralized", Tone::red},
        {"modified", "Cleaned", Tone::green},        {"allowlisted", "Allowlisted", Tone::secondary},
        {"tunnel", "Not decrypted", Tone::secondary}, {"error", "Failed", Tone::orange},
        {"allowed", "Allowed", Tone::secondary},     {"", "Allowed", Tone::secondary},
        {"Blocked", "Allowed", Tone::secondary},     {"ERROR", "Allowed", Tone::secondary},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Model::resultLabel(QString::fromUtf8(c.action)), QString::fromUtf8(c.label)) << c.action;
        EXPECT_EQ(Model::resultTone(QString::fromUtf8(c.action)), c.tone) << c.action;
    }
}

TEST(FilteringLogTableModelTest, RowFilterMatchesAddressRuleAndAppOnly)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const LogEntry plain = entry(1, QStringLiteral("allowed"), QStringLiteral("https://cdn.abc.example/x.js"));
    const LogEntry full = entry(2, QStringLiteral("blocked"), QStringLiteral("https://t.example/p"),
                                QStringLiteral("||tracker.example^"), QStringLiteral("Firefox"));
    const LogEntry capital = entry(3, QStringLiteral("Blocked"), QStringLiteral("https://x.example/"));
    LogEntry typed = entry(4, QStringLiteral("allowed"), QStringLiteral("https://y.example/"));
    typed.type = QStringLiteral("script");
    typed.source = QStringLiteral("https://news.example/");
    struct Case {
        // The cases point at the entries above, which therefore have to stay alive until the loop
        // is done.
        const LogEntry* e;
        const char* search;
        bool onlyBlocked;
        bool passes;
    };
    const Case cases[] = {
        {&plain, "", false, true},
        {&plain, "ABC", false, true},            // case-insensitive
        {&plain, " abc", false, false},          // not trimmed: the blank must match
        {&plain, ".abc", false, true},
        {&full, "TRACKER", false, true},         // in the rule
        {&full, "firefox", false, true},         // in the app
        {&full, "zzz", false, false},
        {&plain, "", true, false},               // allowed under Blocked Only
        {&full, "", true, true},
        {&capital, "", true, false},             // "Blocked" is not "blocked"
        {&typed, "script", false, false},        // the type is not searched
        {&typed, "news", false, false},          // nor the source
    };
    for (const Case& c : cases)
        EXPECT_EQ(Model::matches(*c.e, QString::fromUtf8(c.search), c.onlyBlocked, english), c.passes)
            << c.e->seq << " '" << c.search << "' " << c.onlyBlocked;
    // Blocked Only also lets "redirected" through, since such a request was stopped as well; the
    // actions in the second loop do not pass.
    for (const char* action : {"redirected", "blocked"})
        EXPECT_TRUE(Model::matches(entry(9, QString::fromUtf8(action)), {}, true, english));
    for (const char* action : {"modified", "error", "allowlisted", "tunnel", "other"})
        EXPECT_FALSE(Model::matches(entry(9, QString::fromUtf8(action)), {}, true, english));
}

TEST(FilteringLogTableModelTest, DetailLinesFollowRuleSourceAndApp)
{
    LogEntry e = entry(1);
    EXPECT_EQ(Model::detail(e), (Model::Detail{QStringLiteral("https://a.example/"), std::nullopt, std::nullopt}));
    // Unset and empty are treated differently from field to field. An empty rule gives no line,
    // just like an unset one.
    e.rule = QString(); // an empty rule shows no line
    e.app = QStringLiteral("Safari"); // an app without a source shows no line
    EXPECT_EQ(Model::detail(e).ruleLine, std::nullopt);
    EXPECT_EQ(Model::detail(e).sourceLine, std::nullopt);
    e.rule = QStringLiteral("||ads.example^");
    // Here empty differs from unset: the source line appears as soon as a source is set, so an
    // empty one leaves two blanks in "Requested by  in Safari". The app is merely added to that
    // line and never creates it.
    e.source = QString(); // an empty source still shows
    EXPECT_EQ(Model::detail(e).ruleLine, QStringLiteral("Rule: ||ads.example^"));
    EXPECT_EQ(Model::detail(e).sourceLine, QStringLiteral("Requested by  in Safari"));
    e.source = QStringLiteral("https://news.example/");
    e.app.reset();
    EXPECT_EQ(Model::detail(e).sourceLine, QStringLiteral("Requested by https://news.example/"));
}

// A failed entry's detail carries the engine's error text, read from its log.
TEST(FilteringLogTableModelTest, AFailedEntryShowsTheEnginesError)
{
    // The two raw strings join into one JSON object. Decoding may yield nothing, which is why the
    // result is checked before it is dereferenced.
    const auto failed = LogEntry::decode(R"({"seq":4,"time":1767225600000,"action":"error","url":"https://a.example/",)"
                                         R"("host":"a.example","error":"The site's certificate is not trusted."})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, QStringLiteral("The site's certificate is not trusted."));
    EXPECT_EQ(Model::detail(*failed).errorLine, QStringLiteral("The site's certificate is not trusted."));
    LogEntry other = *failed;
    other.error = QString();
    EXPECT_EQ(Model::detail(other).errorLine, std::nullopt) << "an empty error shows no line";
    // Starts again from the decoded entry so that the error text is back and the action is the one
    // thing that differs.
    other = *failed;
    other.action = QStringLiteral("allowed");
    EXPECT_EQ(Model::detail(other).errorLine, std::nullopt) << "only a failed entry has one";
}

TEST(FilteringLogTableModelTest, TimeOfDayInTheLocaleWithoutDate)
{
    const QTimeZone utc("UTC");
    // This is 23645 seconds after midnight UTC: 6 h, 34 min and 5 s. Berlin is one hour ahead in
    // January, hence 07:34:05 in the last case.
    const double ms = 1767249245000.0; // 2026-01-01 06:34:05 UTC
    EXPECT_EQ(Model::timeText(ms, QLocale(QLocale::English, QLocale::UnitedStates), utc), QStringLiteral("6:34:05 AM"));
    EXPECT_EQ(Model::timeText(ms, QLocale(QLocale::German, QLocale::Germany), utc), QStringLiteral("06:34:05"));
    EXPECT_EQ(Model::timeText(ms, QLocale(QLocale::German, QLocale::Germany), QTimeZone("Europe/Berlin")),
              QStringLiteral("07:34:05"));
}

TEST(FilteringLogTableModelTest, NewestFirstAndAtMostTheNewest3000)
{
    Model model;
    model.append(range(1, 5));
    EXPECT_EQ(shownSequence(model), (std::vector<qint64>{5, 4, 3, 2, 1}));
    EXPECT_EQ(model.lastSequence(), 5);
    EXPECT_EQ(model.data(model.index(0, Model::TimeColumn)).toString().isEmpty(), false);

    // These 3000 entries bring the total to 3005, so 1 to 5 are dropped. Row 0 is then 3005 and
    // row 2999 is 6.
    model.append(range(6, 3005));
    EXPECT_EQ(model.entryCount(), 3000);
    EXPECT_EQ(model.rowCount(), 3000);
    EXPECT_EQ(model.entryAt(0).seq, 3005);
    EXPECT_EQ(model.entryAt(2999).seq, 6);
    // entry() looks up by sequence number and returns null for an entry that has been dropped, so
    // callers have to check the pointer.
    EXPECT_EQ(model.entry(5), nullptr);
    ASSERT_NE(model.entry(6), nullptr);

    model.clear();
    EXPECT_EQ(model.rowCount(), 0);
    // Clearing also resets the last sequence number, so the model is as it was before the first
    // append.
    EXPECT_EQ(model.lastSequence(), 0);
}

TEST(FilteringLogTableModelTest, IncrementalRowsEqualARebuildUnderAFilter)
{
    // Appending under a filter, with trimming, must show what filtering the
    // final list from scratch shows.
    Model live;
    live.setOnlyBlocked(true);
    live.setSearch(QStringLiteral("A.EXAMPLE"));
    // The spies are attached after the filters are set, so they count changes made by appending. A
    // model that reset itself instead would show the same rows but leave both counts at 0.
    QSignalSpy inserted(&live, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&live, &QAbstractItemModel::rowsRemoved);
    // Sixteen batches of 250 make 4000 entries. From the thirteenth on, each append also pushes
    // out the oldest 250, so insertion and trimming happen in the same call.
    for (qint64 from = 1; from <= 4000; from += 250)
        live.append(range(from, from + 249));
    EXPECT_GT(inserted.count(), 0);
    EXPECT_GT(removed.count(), 0);

    Model rebuilt;
    for (qint64 from = 1; from <= 4000; from += 250)
        rebuilt.append(range(from, from + 249));
    // Here the filters are applied to the finished list, in the opposite order and with the search
    // in lower case; neither may make a difference.
    rebuilt.setSearch(QStringLiteral("a.example"));
    rebuilt.setOnlyBlocked(true);
    EXPECT_EQ(shownSequence(live), shownSequence(rebuilt));
    // Entries 1001 to 4000 remain, and the multiples of three among them run from 1002 to 3999,
    // which makes 1000.
    EXPECT_EQ(live.rowCount(), 1000); // every third of the newest 3000
    EXPECT_EQ(live.entryAt(0).seq, 3999);

    // Removing both filters brings back the hidden entries, so filtering must not discard them.
    // Row 0 is now 4000, which puts 3999 in row 1; entry 1 was trimmed and has no row.
    live.setSearch(QString());
    live.setOnlyBlocked(false);
    EXPECT_EQ(live.rowCount(), 3000);
    EXPECT_EQ(live.rowOf(3999), 1);
    EXPECT_EQ(live.rowOf(1), -1);
}

// Qt displays a tool tip as rich text when it looks like markup. Addresses and rules come from
// outside the model, so their tool tips are HTML-escaped; otherwise "<b>" would format the text
// instead of being shown.
TEST(FilteringLogTableModelTest, EngineTextsStayPlainInToolTips)
{
    Model model;
    model.append({entry(1, QStringLiteral("blocked"), QStringLiteral("https://x.example/<b>bold</b>"),
                        QStringLiteral("<img src=x>"))});
    EXPECT_EQ(model.data(model.index(0, Model::AddressColumn), Qt::ToolTipRole).toString(),
              QStringLiteral("https://x.example/&lt;b&gt;bold&lt;/b&gt;"));
    EXPECT_EQ(model.data(model.index(0, Model::RuleColumn), Qt::ToolTipRole).toString(),
              QStringLiteral("&lt;img src=x&gt;"));
    EXPECT_EQ(model.data(model.index(0, Model::ResultColumn)).toString(), QStringLiteral("Blocked"));
    EXPECT_EQ(model.headerData(Model::AddressColumn, Qt::Horizontal).toString(), QStringLiteral("Address"));
}
