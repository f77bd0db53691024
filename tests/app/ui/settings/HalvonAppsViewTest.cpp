/*
 * Tests the apps page at three levels: the static functions that turn figures into text, bar
 * widths and colours, the live page fed with reports by hand, and the desktop entries from which a
 * program's icon is found. The page asks for a report when shown and again five seconds after each
 * exchange; its rows come from the last good report together with the excluded paths in the model.
 * Clicks can replace rows, so the tests ask rows() again after a change instead of keeping old
 * pointers.
 */
#include "app/ui/settings/HalvonAppsView.h"

#include "app/ui/common/Palette.h"
#include "app/ui/settings/AppIconIndex.h"
#include "app/ui/settings/WeekTile.h"
#include "app/ui/common/TextStyle.h"
#include "tests/app/ui/settings/SettingsPageFixture.h"
#include "tests/support/QtWarnings.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QScrollArea>
#include <QScrollBar>

using namespace ovelix;
using namespace std::chrono_literals;
using View = HalvonAppsView;

namespace {

// The count of domains is separate from the list because a report can name fewer domains than it
// counts, such as 12 counted with 10 listed.
AppsReport::App app(QString name, QString path, qint64 requests, qint64 blocked, qint64 domainCount,
                    QList<AppsReport::Domain> domains = {})
{
    return AppsReport::App{std::move(name), std::move(path), requests, blocked, std::move(domains), domainCount};
}

// The totals are fixed figures, not sums over the apps passed in; just the third follows the list.
// It is read before the list is moved away, as afterwards the size could no longer be relied on.
AppsReport report(QList<AppsReport::App> apps)
{
    AppsReport r;
    r.days = {QStringLiteral("2026-01-01")};
    r.totals = {5000, 1234, qint64(apps.size()), 17};
    r.apps = std::move(apps);
    return r;
}

struct HalvonAppsViewTest : test::SettingsPageFixture {
    std::unique_ptr<HalvonAppsView> page;
    void open()
    {
        page = std::make_unique<HalvonAppsView>(*model);
        page->resize(760, 1000);
        page->show();
    }
    // Takes the object name of the rows wanted, "app" or "notFiltered". Direct children alone are
    // searched, so a widget of the same name deeper inside a row is not counted, and hidden rows
    // are skipped.
    QList<QWidget*> rows(const char* kind)
    {
        settle();
        QList<QWidget*> out;
        for (auto* row : find<QWidget>(page.get(), QStringLiteral("apps"))->findChildren<QWidget*>(QLatin1String(kind),
                                                                                                    Qt::FindDirectChildrenOnly))
            if (!row->isHidden())
                out.append(row);
        return out;
    }
    // Replaces the whole list of excluded paths and leaves the other settings as they were, since
    // it starts from a copy of them.
    void exclude(std::vector<std::string> paths)
    {
        HalvonSettings h = model->halvon();
        h.excludedApps = std::move(paths);
        model->setHalvon(h);
    }
};

} // namespace

TEST_F(HalvonAppsViewTest, CountsLinesBarsAndCategories)
{
    // A fixed locale keeps the thousands separator the same on every machine.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(View::countsLine(app("A", "/a", 1234, 5, 1), english), QStringLiteral("1 domain blocked · 1,234 requests"));
    EXPECT_EQ(View::countsLine(app("A", "/a", 10, 5, 2), english), QStringLiteral("2 domains blocked · 10 requests"));
    // The number of requests is grouped by the locale, 1,234, while the number of domains is
    // written plainly, 1234. The count of blocked requests, 5 here, does not appear in the line.
    EXPECT_EQ(View::countsLine(app("A", "/a", 1234, 5, 1234), english),
              QStringLiteral("1234 domains blocked · 1,234 requests"));
    EXPECT_EQ(View::countsLine(app("A", "/a", 1234, 0, 0), english), QStringLiteral("1,234 requests, nothing blocked"));

    QList<AppsReport::Domain> ten;
    for (int i = 0; i < 10; ++i)
        ten.append({QStringLiteral("d%1.example").arg(i), 1, QStringLiteral("ads")});
    // 12 domains counted less the 10 listed leaves 2. When both are 10 nothing is left over and
    // the text is empty.
    EXPECT_EQ(View::moreLine(app("A", "/a", 1, 1, 12, ten)), QStringLiteral("and 2 more"));
    EXPECT_EQ(View::moreLine(app("A", "/a", 1, 1, 10, ten)), QString());

    // With no report, or nothing blocked in it, the scale is 1.0 and not zero, so a width can
    // still be worked out by dividing by it.
    EXPECT_EQ(View::barScale(std::nullopt), 1.0);
    EXPECT_EQ(View::barScale(report({app("A", "/a", 3, 0, 0)})), 1.0);
    EXPECT_EQ(View::barWidth(0, 1.0), 0.0);
    // The scale is the highest blocked count of any app, 5000, and not the highest request count,
    // 9000.
    const double scale = View::barScale(report({app("A", "/a", 9000, 5000, 3), app("B", "/b", 10, 1, 1)}));
    EXPECT_EQ(scale, 5000.0);
    EXPECT_EQ(View::barWidth(5000, scale), 120.0);
    // In proportion this bar would be 1 / 5000 * 120 = 0.024 wide. It is raised to 4 so that an
    // app with anything blocked still shows a bar, while a count of 0 keeps the width 0. Half the
    // scale, 2500, gives 60.
    EXPECT_EQ(View::barWidth(1, scale), 4.0);
    EXPECT_EQ(View::barWidth(2500, scale), 60.0);

    struct Case {
        const char* category;
        const char* label;
        QColor color;
    };
    // Categories are matched exactly, case included: "Ads" and the empty string both fall back to
    // "Blocked" in slate.
    const Case cases[] = {
        {"privacy", "Tracker", Palette::indigo()}, {"ads", "Ads", Palette::coral()},
        {"security", "Threat", Palette::red()},    {"annoyances", "Annoyance", Palette::coral()},
        {"parental", "Adult", Palette::orange()},  {"dns", "DNS", Palette::slate()},
        {"custom", "Your rule", Palette::slate()}, {"Ads", "Blocked", Palette::slate()},
        {"", "Blocked", Palette::slate()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(View::categoryLabel(QString::fromUtf8(c.category)), QString::fromUtf8(c.label)) << c.category;
        EXPECT_EQ(View::categoryColor(QString::fromUtf8(c.category)), c.color) << c.category;
    }
    // The last part of the path becomes the name, and a trailing .app is taken off.
    EXPECT_EQ(View::appName(QStringLiteral("/Applications/Notes.app")), QStringLiteral("Notes"));
    EXPECT_EQ(View::appName(QStringLiteral("/usr/bin/curl")), QStringLiteral("curl"));
}

TEST_F(HalvonAppsViewTest, UnseenExcludedAppsKeepOrderAndDuplicates)
{
    EngineState state;
    state.apps = {EngineState::ClientApp{QStringLiteral("Live"), QStringLiteral("/live"), 1, 0}};
    const auto r = report({app("In report", "/reported", 1, 0, 0)});
    // /reported is dropped because the report has it, /live because the engine state has it. The
    // others keep the order of the settings, and /z stays twice because it is listed twice.
    EXPECT_EQ(View::unseenExcludedApps({"/z", "/reported", "/live", "/a", "/z"}, r, &state),
              (QStringList{"/z", "/a", "/z"}));
    // With neither a report nor an engine state to compare with, every excluded path counts as
    // unseen.
    EXPECT_EQ(View::unseenExcludedApps({"/z"}, std::nullopt, nullptr), QStringList{"/z"});
}

TEST_F(HalvonAppsViewTest, PollsEveryFiveSecondsWhileShownAndKeepsTheLastReport)
{
    open();
    ASSERT_EQ(engine->reportRequests, (std::vector<int>{7}));
    // Until the first answer arrives the tiles stand at 0 and the empty note is shown.
    EXPECT_EQ(find<WeekTile>(page.get(), QStringLiteral("blockedTile"))->value(), 0);
    EXPECT_TRUE(shown(page.get(), QStringLiteral("empty")));

    engine->answerReport(report({app("Firefox", "/usr/lib/firefox/firefox", 5000, 1234, 2)}));
    settle();
    EXPECT_EQ(find<WeekTile>(page.get(), QStringLiteral("blockedTile"))->value(), 1234);
    // The page formats with the default locale, so the expected text is built the same way and not
    // written out.
    EXPECT_EQ(find<WeekTile>(page.get(), QStringLiteral("blockedTile"))->valueText(), QLocale().toString(1234));
    EXPECT_EQ(find<WeekTile>(page.get(), QStringLiteral("appsTile"))->value(), 1);
    EXPECT_EQ(rows("app").size(), 1);
    EXPECT_FALSE(shown(page.get(), QStringLiteral("empty")));

    // Nothing at 4999 ms and a request at 5000 ms fix the interval from both sides.
    time.advance(4999ms);
    EXPECT_EQ(engine->reportRequests.size(), 1u);
    time.advance(1ms);
    EXPECT_EQ(engine->reportRequests.size(), 2u);
    engine->answerReport(std::nullopt); // a failure keeps what is shown
    EXPECT_EQ(page->report()->totals.blocked, 1234);
    EXPECT_EQ(rows("app").size(), 1);

    page->hide();
    time.advance(30s);
    EXPECT_EQ(engine->reportRequests.size(), 2u);
    EXPECT_EQ(time.pendingCount(), 0u);
}

TEST_F(HalvonAppsViewTest, ExpandingOneRowClosesTheOtherAndTheSwitchDoesNotExpand)
{
    open();
    // The first app counts 12 domains but lists two, so its expanded row shows two and says "and
    // 10 more".
    engine->answerReport(report({app("Firefox", "/ff", 900, 500, 12,
                                     {{QStringLiteral("ads.example"), 300, QStringLiteral("ads")},
                                      {QStringLiteral("t.example"), 200, QStringLiteral("privacy")}}),
                                 app("Mail", "/mail", 100, 0, 0)}));
    // Looks the row up afresh on every call, because an earlier click may have replaced it.
    auto expand = [&](int index) { rows("app")[index]->findChild<QAbstractButton*>(QStringLiteral("expand"))->click(); };
    expand(0);
    EXPECT_EQ(page->expanded(), QStringLiteral("/ff"));
    QWidget* open0 = rows("app")[0];
    EXPECT_EQ(open0->findChildren<QWidget*>(QStringLiteral("domain")).size(), 2);
    EXPECT_EQ(text(open0, QStringLiteral("more")), QStringLiteral("and 10 more"));
    expand(1);
    EXPECT_EQ(page->expanded(), QStringLiteral("/mail"));
    // The closed row has no domains widget left at all; a merely hidden one would still be found
    // here.
    EXPECT_EQ(rows("app")[0]->findChild<QWidget*>(QStringLiteral("domains")), nullptr);
    EXPECT_EQ(text(rows("app")[1], QStringLiteral("noDomains")), QStringLiteral("Nothing blocked for this app this week."));
    // A second click on the open row closes it, leaving no row expanded.
    expand(1);
    EXPECT_EQ(page->expanded(), std::nullopt);

    auto* filter = rows("app")[0]->findChild<QCheckBox*>(QStringLiteral("filter"));
    EXPECT_TRUE(filter->isChecked());
    EXPECT_EQ(filter->toolTip(), QStringLiteral("Filter this app's traffic"));
    // Checked means filtered, so switching off adds the app's path to excludedApps. The click must
    // not reach the part of the row that expands it.
    filter->click();
    EXPECT_EQ(page->expanded(), std::nullopt);
    EXPECT_EQ(model->halvon().excludedApps, std::vector<std::string>{"/ff"});
    ASSERT_EQ(rows("app").size(), 2); // the row stays, switched off
    EXPECT_FALSE(rows("app")[0]->findChild<QCheckBox*>(QStringLiteral("filter"))->isChecked());
}

TEST_F(HalvonAppsViewTest, ExcludedAppsTheEngineDoesNotKnowGetNotFilteredRows)
{
    exclude({"/Applications/Notes.app"});
    open();
    // No report has been answered, so the excluded app is known from the settings alone. Its row
    // is enough to keep the empty note away.
    EXPECT_FALSE(shown(page.get(), QStringLiteral("empty")));
    ASSERT_EQ(rows("notFiltered").size(), 1);
    QWidget* row = rows("notFiltered")[0];
    // The name is worked out from the path, as no report supplies one.
    EXPECT_EQ(text(row, QStringLiteral("name")), QStringLiteral("Notes"));
    EXPECT_EQ(text(row, QStringLiteral("caption")), QStringLiteral("Not filtered"));
    auto* toggle = row->findChild<QCheckBox*>(QStringLiteral("filter"));
    EXPECT_FALSE(toggle->isChecked());
    // Switching on takes the path off the excluded list, which was the one reason for this row, so
    // the row goes and the empty note returns. An app that is in the report keeps its row instead.
    toggle->click();
    EXPECT_TRUE(model->halvon().excludedApps.empty());
    EXPECT_EQ(rows("notFiltered").size(), 0);
    EXPECT_TRUE(shown(page.get(), QStringLiteral("empty")));
}

TEST(AppIconIndexTest, DesktopEntriesNameTheIconOfAProgram)
{
    // A plain TEST has no fixture behind it, so this comes before anything that needs the
    // application; Qt's pixmaps require a QGuiApplication.
    test::pagesApp();
    // Keys count only within the [Desktop Entry] group: the Exec=/other of the later action must
    // not replace the program. The %u placeholder is not part of the path.
    const auto firefox = AppIconIndex::parse("[Desktop Entry]\nName=Firefox\nExec=/usr/lib/firefox/firefox %u\n"
                                             "Icon=firefox\n[Desktop Action new]\nExec=/other\n");
    ASSERT_TRUE(firefox);
    EXPECT_EQ(firefox->program, QStringLiteral("/usr/lib/firefox/firefox"));
    EXPECT_EQ(firefox->icon, QStringLiteral("firefox"));
    // An entry marked NoDisplay, or one without an Icon, yields nothing.
    EXPECT_FALSE(AppIconIndex::parse("[Desktop Entry]\nExec=/x\nIcon=x\nNoDisplay=true\n"));
    EXPECT_FALSE(AppIconIndex::parse("[Desktop Entry]\nExec=/x\n"));
    // The quotes hold the path together across its space; the closing quote ends it, and --x is
    // dropped.
    const auto quoted = AppIconIndex::parse("[Desktop Entry]\nExec=\"/opt/My App/app\" --x\nIcon=/opt/My App/icon.png\n");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->program, QStringLiteral("/opt/My App/app"));

    // One entry names its program by bare name, the other by full path. The bare name matches on
    // the last part of the path, so /usr/bin/thunderbird finds "tb".
    const std::vector<AppIconIndex::DesktopEntry> entries{{QStringLiteral("thunderbird"), QStringLiteral("tb")},
                                                          *firefox};
    EXPECT_EQ(AppIconIndex::iconName(QStringLiteral("/usr/lib/firefox/firefox"), entries), QStringLiteral("firefox"));
    EXPECT_EQ(AppIconIndex::iconName(QStringLiteral("/usr/bin/thunderbird"), entries), QStringLiteral("tb"));
    EXPECT_EQ(AppIconIndex::iconName(QStringLiteral("/usr/bin/curl"), entries), std::nullopt);
    // Every program gets an icon, a generic one at least.
    AppIconIndex index(entries);
    EXPECT_FALSE(index.icon(QStringLiteral("/usr/bin/curl")).isNull());
}

// The category chips are one size below the caption text (caption 2), and no
// font of the rows is asked for a size below one point.
TEST_F(HalvonAppsViewTest, ChipsAreOneSizeSmallerThanTheCaption)
{
    // Stands before open() so that warnings given while the page is being built are included in
    // the check at the end.
    const test::QtWarnings warnings;
    open();
    engine->answerReport(report({app("Firefox", "/ff", 900, 500, 2,
                                     {{QStringLiteral("ads.example"), 300, QStringLiteral("ads")},
                                      {QStringLiteral("t.example"), 200, QStringLiteral("privacy")}})}));
    // The chips belong to the domain lines, which exist only in an expanded row.
    rows("app")[0]->findChild<QAbstractButton*>(QStringLiteral("expand"))->click();
    settle();
    const auto chips = page->findChildren<QLabel*>(QStringLiteral("category"));
    ASSERT_EQ(chips.size(), 2);
    const int caption = styleFont(TextStyle::caption).pixelSize();
    for (QLabel* chip : chips) {
        EXPECT_EQ(chip->font().pixelSize(), caption - 1);
        EXPECT_TRUE(chip->font().bold());
    }
    const auto domains = page->findChildren<QWidget*>(QStringLiteral("domain"));
    ASSERT_FALSE(domains.isEmpty());
    EXPECT_TRUE(warnings.containing(QStringLiteral("Point size <= 0")).isEmpty())
        << warnings.containing(QStringLiteral("Point size")).join(u'\n').toStdString();
}

// In a small window (760 wide, the page about 540) the tiles wrap where three
// do not fit and the rows fit, names and counts cut short, with no sideways
// scroll.
TEST_F(HalvonAppsViewTest, ANarrowPageWrapsTheTilesAndKeepsTheRowsInside)
{
    open();
    engine->answerReport(report({app("A browser with a rather long name", "/ff", 90000, 5000, 120),
                                 app("Mail", "/mail", 100, 0, 0)}));
    for (const int width : {540, 900}) {
        SCOPED_TRACE(width);
        page->resize(width, 520);
        settle();
        auto* scroll = page->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        const QWidget* first = find<QWidget>(page.get(), QStringLiteral("blockedTile"));
        const QWidget* last = find<QWidget>(page.get(), QStringLiteral("domainsTile"));
        EXPECT_GE(first->width(), View::kTileMinimumWidth);
        // The expected layout follows from the width the tiles really have, since margins make it
        // less than the page's. Three tiles need three minimum widths and the two gaps of 10
        // between them; below that the last tile must sit lower than the first, otherwise level
        // with it.
        const int room = find<QWidget>(page.get(), QStringLiteral("tiles"))->width();
        if (room < 3 * View::kTileMinimumWidth + 2 * 10)
            EXPECT_GT(last->y(), first->y()) << "the third tile goes to a second line";
        else
            EXPECT_EQ(last->y(), first->y());
        for (QWidget* row : rows("app")) {
            // Maps the row's right edge into the viewport: an x beyond the viewport's width would
            // mean the row is cut off or needs sideways scrolling.
            EXPECT_LE(row->mapTo(scroll->viewport(), QPoint(row->width(), 0)).x(), scroll->viewport()->width());
            EXPECT_GE(row->findChild<QWidget*>(QStringLiteral("counts"))->width(), View::kTextMinimumWidth);
        }
    }
}
