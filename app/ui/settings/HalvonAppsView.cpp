/*
 * Shows a week of blocking per application: three totals, a row for each app in the report with a
 * share bar, a filter switch and an expandable domain list, then rows for excluded apps that
 * neither the report nor the engine state knows. While the page is shown, poll() fetches a report,
 * keeps a changed one in m_report and schedules the next request once the answer is in. refresh()
 * turns m_report, the model's exclusions and m_expanded into widgets. It leaves the rows alone
 * while their stored key matches and the built property is set, so code that changes something
 * outside that key clears built first.
 */
#include "app/ui/settings/HalvonAppsView.h"

#include "app/ui/common/ShrinkLabel.h"
#include "app/ui/common/WrapLayout.h"

#include "app/ui/common/FocusRing.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/Palette.h"
#include "app/ui/common/Symbols.h"
#include "app/ui/common/TextStyle.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/settings/AppIconIndex.h"
#include "app/ui/settings/SettingsForm.h"
#include "app/ui/settings/WeekTile.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

namespace ovelix {

namespace {

// The application row's header: everything in it reacts to a click.
class ExpandButton final : public QAbstractButton {
public:
    using QAbstractButton::QAbstractButton;

protected:
    // Draws only the focus ring, because the icon, texts and bar are child widgets that paint
    // themselves.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        drawFocusRing(painter, *this, QRectF(rect()), 6);
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
};

// The blocked-share bar: a faint capsule track with the coral share over it.
class ShareBar final : public QWidget {
public:
    // The width is that of the coral part in pixels, as barWidth() returns it; at 0 only the track
    // is painted.
    ShareBar(double width, QWidget* parent) : QWidget(parent), m_width(width)
    {
        setFixedSize(int(HalvonAppsView::kBarWidth), 7);
    }
    double fill() const { return m_width; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath track;
        track.addRoundedRect(QRectF(rect()), 3.5, 3.5);
        painter.fillPath(track, withOpacity(secondaryColor(), 0.15));
        if (m_width > 0) {
            QPainterPath share;
            share.addRoundedRect(QRectF(0, 0, m_width, height()), 3.5, 3.5);
            painter.fillPath(share, Palette::coral());
        }
    }

private:
    double m_width;
};

QLabel* chip(const QString& text, const QColor& color, QWidget* parent)
{
    auto* label = makeLabel(text, styleFont(TextStyle::caption2, QFont::Bold), QStringLiteral("category"), parent);
    // QColor::name() without a format gives #RRGGBB, so the chip is opaque whatever alpha the
    // color carries.
    label->setStyleSheet(QStringLiteral("color: white; background: %1; border-radius: 7px; padding: 1px 6px;")
                             .arg(color.name()));
    return label;
}

} // namespace

HalvonAppsView::HalvonAppsView(HalvonModel& model, QWidget* parent)
    : SettingsPage(model, QStringLiteral("HalvonAppsView"), parent)
{
    FormSection* week = form()->addSection(QStringLiteral("weekSection"), {},
                                           tr("Counted on this computer over the last seven days. Nothing leaves this computer."));
    // The #box selector keeps the rule to the box itself; bare declarations would also apply to
    // the widgets inside it, the tiles included.
    week->box()->setStyleSheet(QStringLiteral("#box { background: transparent; border: none; }"));
    week->box()->layout()->setContentsMargins(0, 0, 0, 0);
    auto* tiles = new QWidget;
    tiles->setObjectName(QStringLiteral("tiles"));
    // Three abreast where they fit, fewer per line in a narrow window.
    auto* tilesLayout = new WrapLayout(kTileMinimumWidth, 10, tiles);
    // The order matters: refresh() writes the blocked, apps and domains totals to indexes 0, 1 and
    // 2, and the names below follow the same order.
    m_tiles[0] = new WeekTile(QStringLiteral("Requests blocked this week"), Palette::coral(), tiles);
    m_tiles[1] = new WeekTile(QStringLiteral("Apps with something blocked"), Palette::indigo(), tiles);
    m_tiles[2] = new WeekTile(QStringLiteral("Different domains blocked"), Palette::blue(), tiles);
    const char* names[] = {"blockedTile", "appsTile", "domainsTile"};
    for (int i = 0; i < 3; ++i) {
        m_tiles[i]->setObjectName(QString::fromLatin1(names[i]));
        tilesLayout->addWidget(m_tiles[i]);
    }
    week->addRow(tiles);

    m_apps = form()->addSection(QStringLiteral("appsSection"), tr("Apps This Week"),
                                tr("Switch an app off to let its traffic through untouched. Only apps whose traffic "
                                   "reaches Ovelix are listed; with the system proxy, a few apps and command-line tools "
                                   "connect directly and are never seen."));
    m_rows = makeRowList(QStringLiteral("apps"));
    m_apps->addRow(m_rows);
    form()->addStretch();
    // Rows take their icon as a pixmap when they are built, so rows made before the index was
    // ready need building again. The key in refresh() does not cover icons, hence the cleared
    // built property.
    connect(&AppIconIndex::shared(), &AppIconIndex::ready, this, [this] {
        m_rows->setProperty("built", false);
        requestRefresh();
    });
    // Comes last because refresh() uses the tiles and the row container. There is no report yet,
    // so the list starts with the hint or with excluded apps the engine state does not know.
    refresh();
}

HalvonAppsView::~HalvonAppsView()
{
    // The pending timer and the request in flight both hold callbacks that capture this, so they
    // are cancelled before the members go.
    stopPolling();
}

// Matching is exact and case-sensitive; an empty or unknown category falls through to the general
// label at the end.
QString HalvonAppsView::categoryLabel(const QString& category)
{
    if (category == u"privacy")
        return QStringLiteral("Tracker");
    if (category == u"ads")
        return QStringLiteral("Ads");
    if (category == u"security")
        return QStringLiteral("Threat");
    if (category == u"annoyances")
        return QStringLiteral("Annoyance");
    if (category == u"parental")
        return QStringLiteral("Adult");
    if (category == u"dns")
        return QStringLiteral("DNS");
    if (category == u"custom")
        return QStringLiteral("Your rule");
    return QStringLiteral("Blocked");
}

// Ads and annoyances share a color, while dns, custom and unknown categories all end up slate, so
// the chip's text is what tells those apart.
QColor HalvonAppsView::categoryColor(const QString& category)
{
    if (category == u"privacy")
        return Palette::indigo();
    if (category == u"ads" || category == u"annoyances")
        return Palette::coral();
    if (category == u"security")
        return Palette::red();
    if (category == u"parental")
        return Palette::orange();
    return Palette::slate();
}

// The wording depends on the domain count, not on app.blocked. One domain and 40 requests give "1
// domain blocked · 40 requests"; zero domains give "40 requests, nothing blocked".
QString HalvonAppsView::countsLine(const AppsReport::App& app, const QLocale& locale)
{
    if (app.domainCount != 0)
        return QString::number(app.domainCount) + u' ' + (app.domainCount == 1 ? tr("domain") : tr("domains"))
            + tr(" blocked · ") + locale.toString(app.requests) + tr(" requests");
    return locale.toString(app.requests) + tr(" requests, nothing blocked");
}

QString HalvonAppsView::moreLine(const AppsReport::App& app)
{
    // The report can count more domains than it lists: a count of 12 with 10 listed gives "and 2
    // more". Equal numbers give an empty string, for which the caller adds no label.
    const qint64 more = app.domainCount - qint64(app.domains.size());
    return more > 0 ? tr("and ") + QString::number(more) + tr(" more") : QString();
}

double HalvonAppsView::barScale(const std::optional<AppsReport>& report)
{
    qint64 largest = 0;
    if (report) {
        for (const auto& app : report->apps)
            largest = std::max(largest, app.blocked);
    }
    // The floor of 1 keeps barWidth() from dividing by zero when there is no report or nothing was
    // blocked.
    return largest < 1 ? 1.0 : double(largest);
}

double HalvonAppsView::barWidth(qint64 blocked, double scale)
{
    // Even one blocked request gets a visible 4 pixel stub, while zero gets no bar at all. With a
    // scale of 200, an app with 50 blocked fills a quarter of kBarWidth and the app with 200 fills
    // it whole.
    const double minimum = blocked >= 1 ? 4.0 : 0.0;
    return std::max(minimum, double(blocked) * kBarWidth / scale);
}

// Returns the excluded paths found in neither source, in their original order. With A, B and C
// excluded, A in the report and B in the engine state, only C is left. A missing report or a null
// state simply adds no known paths.
QStringList HalvonAppsView::unseenExcludedApps(const QStringList& excluded, const std::optional<AppsReport>& report,
                                               const EngineState* state)
{
    QSet<QString> known;
    if (report) {
        for (const auto& app : report->apps)
            known.insert(app.path);
    }
    if (state) {
        for (const auto& app : state->apps)
            known.insert(app.path);
    }
    QStringList out;
    for (const QString& path : excluded) {
        if (!known.contains(path))
            out.append(path);
    }
    return out;
}

QString HalvonAppsView::appName(const QString& path)
{
    // Drops the directory and only the last suffix, so a file called tool.beta.exe becomes
    // "tool.beta".
    return QFileInfo(path).completeBaseName();
}

// One app at most is open: clicking the open one closes it, and clicking another moves the
// expansion there.
void HalvonAppsView::toggleExpanded(const QString& path)
{
    if (m_expanded == path)
        m_expanded.reset();
    else
        m_expanded = path;
    // The expanded path is not part of the key in refresh(), which would otherwise return early
    // and leave the old rows standing.
    m_rows->setProperty("built", false);
    refresh();
}

void HalvonAppsView::showEvent(QShowEvent* event)
{
    SettingsPage::showEvent(event);
    startPolling();
}

void HalvonAppsView::hideEvent(QHideEvent* event)
{
    SettingsPage::hideEvent(event);
    stopPolling();
}

void HalvonAppsView::startPolling()
{
    // A second show without a hide in between must not start another chain of requests beside the
    // running one.
    if (m_polling)
        return;
    m_polling = true;
    poll();
}

void HalvonAppsView::stopPolling()
{
    // Cleared before anything is cancelled, so a callback that still ran would not schedule
    // another poll.
    m_polling = false;
    if (m_next) {
        model().scheduler().cancel(m_next);
        m_next = 0;
    }
    // The member is emptied before the cancel function runs, so the same request is not cancelled
    // twice.
    if (auto cancel = std::exchange(m_inFlight, nullptr))
        cancel();
}

void HalvonAppsView::poll()
{
    if (!m_polling)
        return;
    m_inFlight = model().engine().appsReport(kDays, [this](std::optional<AppsReport> report) {
        // The request is over, so its cancel handle is dropped before anything else; stopPolling()
        // then has only the timer to cancel.
        m_inFlight = nullptr;
        // An equal report changes nothing on the page; a failed one keeps the last.
        if (report && report != m_report) {
            m_report = std::move(report);
            m_rows->setProperty("built", false);
            refresh();
        }
        // The interval counts from the answer, not from the request, so a slow answer delays the
        // next poll instead of letting requests pile up. A failed answer is followed by another
        // try in the same way.
        if (m_polling)
            m_next = model().scheduler().schedule(kPollInterval, [this] {
                m_next = 0;
                poll();
            });
    });
}

// The scale is shared by all rows of one rebuild, so bar lengths compare between apps. The row is
// a snapshot: nothing here updates it later, and a changed report or expansion shows up through a
// rebuild.
QWidget* HalvonAppsView::makeAppRow(const AppsReport::App& app, double scale, bool filtered, bool expanded)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("app"));
    row->setProperty("path", app.path);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* button = new ExpandButton(row);
    button->setObjectName(QStringLiteral("expand"));
    auto* label = new QHBoxLayout(button);
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(10);
    auto* icon = new QLabel(button);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setPixmap(AppIconIndex::shared().icon(app.path).pixmap(28, 28));
    icon->setFixedSize(28, 28);
    label->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // Cut with an ellipsis in a narrow window rather than widening the page
    // past it; they keep room for a readable start.
    auto* name = new ShrinkLabel(1.0, button);
    name->setObjectName(QStringLiteral("name"));
    name->setFont(styleFont(TextStyle::body, QFont::DemiBold));
    name->setText(app.name);
    name->setMinimumWidth(kTextMinimumWidth);
    texts->addWidget(name);
    auto* counts = new ShrinkLabel(1.0, button);
    counts->setObjectName(QStringLiteral("counts"));
    counts->setFont(styleFont(TextStyle::caption));
    counts->setText(countsLine(app));
    counts->setMinimumWidth(kTextMinimumWidth);
    setTextColor(counts, secondaryColor());
    texts->addWidget(counts);
    label->addLayout(texts, 1);
    label->addSpacing(8);
    auto* bar = new ShareBar(barWidth(app.blocked, scale), button);
    bar->setObjectName(QStringLiteral("bar"));
    bar->setProperty("fill", barWidth(app.blocked, scale));
    label->addWidget(bar);
    auto* blocked = makeLabel(QLocale().toString(app.blocked), styleFont(TextStyle::body, QFont::DemiBold),
                              QStringLiteral("blocked"), button);
    // Keeps the bars of different rows in line as long as the numbers fit in this width; a longer
    // number pushes its own bar to the left.
    blocked->setMinimumWidth(52);
    blocked->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->addWidget(blocked);
    auto* chevron = new QLabel(button);
    chevron->setObjectName(QStringLiteral("chevron"));
    QPixmap arrow = Symbols::pixmap(QStringLiteral("chevron.right"), 12, tertiaryColor(), devicePixelRatioF());
    // Turns the right-pointing arrow clockwise to point down; a symbol that could not be loaded
    // stays a null pixmap.
    if (expanded && !arrow.isNull())
        arrow = arrow.transformed(QTransform().rotate(90), Qt::SmoothTransformation);
    chevron->setPixmap(arrow);
    chevron->setProperty("rotated", expanded);
    label->addWidget(chevron);
    // The button takes all the spare width, and the switch sits beside it rather than inside, so
    // flipping the switch does not also expand the row.
    header->addWidget(button, 1);
    // The handlers capture a copy of the path because app is a reference into m_report, which a
    // later poll can replace.
    const QString path = app.path;
    connect(button, &QAbstractButton::clicked, this, [this, path] { toggleExpanded(path); });

    auto* filter = makeSwitch(QString(), QStringLiteral("filter"), row);
    filter->setAccessibleName(tr("Filter"));
    filter->setToolTip(tr("Filter this app's traffic"));
    // Set before the connection is made, so showing the current state does not write it back to
    // the model.
    filter->setChecked(filtered);
    connect(filter, &QCheckBox::toggled, this, [this, path](bool on) { model().setAppFiltered(path, on); });
    header->addWidget(filter);
    column->addLayout(header);

    if (expanded) {
        auto* domains = new QWidget(row);
        domains->setObjectName(QStringLiteral("domains"));
        // HexArgb keeps the 7 percent opacity that a plain #RRGGBB name would lose, and the
        // #domains selector keeps the background off the labels inside.
        domains->setStyleSheet(QStringLiteral("#domains { background: %1; border-radius: 10px; }")
                                   .arg(withOpacity(secondaryColor(), 0.07).name(QColor::HexArgb)));
        domains->setAttribute(Qt::WA_StyledBackground);
        auto* list = new QVBoxLayout(domains);
        list->setContentsMargins(10, 10, 10, 10);
        list->setSpacing(4);
        if (app.domains.isEmpty()) {
            auto* none = makeLabel(tr("Nothing blocked for this app this week."), styleFont(TextStyle::callout),
                                   QStringLiteral("noDomains"), domains);
            setTextColor(none, secondaryColor());
            list->addWidget(none);
        }
        const QFont mono = monoFont(TextStyle::callout);
        for (const auto& d : app.domains) {
            auto* line = new QWidget(domains);
            line->setObjectName(QStringLiteral("domain"));
            auto* lineLayout = new QHBoxLayout(line);
            lineLayout->setContentsMargins(0, 0, 0, 0);
            auto* name = makeLabel(d.domain, mono, QStringLiteral("domainName"), line);
            name->setTextInteractionFlags(Qt::TextSelectableByMouse);
            lineLayout->addWidget(name);
            lineLayout->addWidget(chip(categoryLabel(d.category), categoryColor(d.category), line));
            lineLayout->addStretch(1);
            auto* count = makeLabel(QLocale().toString(d.blocked), styleFont(TextStyle::callout),
                                    QStringLiteral("domainBlocked"), line);
            setTextColor(count, secondaryColor());
            lineLayout->addWidget(count);
            list->addWidget(line);
        }
        const QString more = moreLine(app);
        if (!more.isEmpty()) {
            auto* moreLabel = makeLabel(more, styleFont(TextStyle::caption), QStringLiteral("more"), domains);
            setTextColor(moreLabel, secondaryColor());
            list->addWidget(moreLabel);
        }
        auto* indent = new QHBoxLayout;
        // 38 is the icon's 28 plus the spacing of 10 after it, which lines the domain box up with
        // the app's name.
        indent->setContentsMargins(38, 0, 0, 0);
        indent->addWidget(domains);
        column->addLayout(indent);
    }
    return row;
}

QWidget* HalvonAppsView::makeNotFilteredRow(const QString& path)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("notFiltered"));
    row->setProperty("path", path);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* toggle = makeSwitch(QString(), QStringLiteral("filter"), row);
    // These rows are built only for excluded apps, so the switch starts off. Turning it on lifts
    // the exclusion through the model; the handler ignores a change to off.
    toggle->setChecked(false);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeLabel(appName(path), styleFont(TextStyle::body), QStringLiteral("name"), row));
    auto* caption = makeLabel(tr("Not filtered"), styleFont(TextStyle::caption), QStringLiteral("caption"), row);
    setTextColor(caption, secondaryColor());
    texts->addWidget(caption);
    layout->addWidget(toggle);
    layout->addLayout(texts, 1);
    connect(toggle, &QCheckBox::toggled, this, [this, path](bool on) {
        if (on)
            model().setAppFiltered(path, true);
    });
    return row;
}

void HalvonAppsView::refresh()
{
    // The tiles are set on every refresh, ahead of the early return below, and show default totals
    // until a first report arrives.
    const AppsReport::Totals totals = m_report ? m_report->totals : AppsReport::Totals{};
    m_tiles[0]->setValue(totals.blocked);
    m_tiles[1]->setValue(totals.appsWithBlocks);
    m_tiles[2]->setValue(totals.domainsBlocked);

    QStringList excluded;
    for (const auto& path : model().halvon().excludedApps)
        excluded.append(QString::fromStdString(path));
    const QStringList unseen = unseenExcludedApps(excluded, m_report, model().engine().state());
    // Rebuild when the report, the exclusions or what is known changed.
    const QStringList key = excluded + QStringList{QStringLiteral("\x01")} + unseen;
    // The separator in the key marks where the exclusions end and the unseen paths begin, so two
    // different splits of the same paths do not compare equal. Report contents are not in the key;
    // poll() clears built when they change.
    if (m_rows->property("key").toStringList() == key && m_rows->property("built").toBool())
        return;
    m_rows->setProperty("key", key);
    m_rows->setProperty("built", true);
    clearRowList(m_rows);
    const bool noApps = !m_report || m_report->apps.isEmpty();
    // The hint appears only when no row at all would follow; a single unseen exclusion is enough
    // to leave it out.
    if (noApps && unseen.isEmpty()) {
        auto* empty = makeLabel(tr("Apps appear here once they send traffic through Ovelix."),
                                styleFont(TextStyle::body), QStringLiteral("empty"));
        setTextColor(empty, secondaryColor());
        addToRowList(m_rows, empty);
    }
    if (m_report) {
        const double scale = barScale(m_report);
        // An excluded app that is still in the report keeps its full row, with the switch off, and
        // is not repeated below because unseen leaves it out.
        for (const auto& app : m_report->apps)
            addToRowList(m_rows, makeAppRow(app, scale, !excluded.contains(app.path), m_expanded == app.path));
    }
    for (const QString& path : unseen)
        addToRowList(m_rows, makeNotFilteredRow(path));
}

} // namespace ovelix
