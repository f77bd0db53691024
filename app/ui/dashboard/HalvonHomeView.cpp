/*
 * Builds the Home page once in the constructor and then only updates it. The builder methods
 * create the cards and keep pointers to the widgets that change, and refresh() fills those from
 * the model, so the builders must all have run before the first refresh(). Model changes reach
 * refresh() through the queued refresher. Clicks go the other way, to the model, the engine or the
 * section callback; their handlers leave the widgets alone, and the page follows when the model
 * reports a change.
 */
#include "app/ui/dashboard/HalvonHomeView.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/BoldSwitch.h"
#include "app/ui/common/Card.h"
#include "app/ui/common/ColorTile.h"
#include "app/ui/common/CompactCount.h"
#include "app/ui/common/HomeRow.h"
#include "app/ui/common/Palette.h"
#include "app/ui/common/PillButton.h"
#include "app/ui/common/QueuedRefresh.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/dashboard/CategoryBar.h"
#include "app/ui/dashboard/EngineActions.h"
#include "app/ui/dashboard/HomePresentation.h"
#include "app/ui/dashboard/StatusPresentation.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ovelix {

namespace {

QFrame* divider(int indent)
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setContentsMargins(indent, 0, 0, 0);
    line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,60); margin-left: %1px;").arg(indent));
    return line;
}

} // namespace

// The refresher is a child of the view and goes with it, so no queued call can reach a view that
// is gone.
HalvonHomeView::HalvonHomeView(HalvonModel& model, SelectSection select, QWidget* parent)
    : QScrollArea(parent), m_model(model), m_select(std::move(select)),
      m_refresh(new QueuedRefresh([this] { refresh(); }, this))
{
    setObjectName(QStringLiteral("homeView"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    viewport()->setBackgroundRole(QPalette::Window);

    auto* page = new QWidget;
    page->setBackgroundRole(QPalette::Window);
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(20, 16, 20, 16);
    auto* column = new QWidget;
    // A wider window keeps the column at 640 and centres it: a page 840 wide has 800 inside its
    // margins, which leaves 80 on each side.
    column->setMaximumWidth(640);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    stack->addWidget(makeHero());
    stack->addWidget(makeCertificateCard());
    stack->addWidget(makeStatistics());
    stack->addWidget(makeMostBlocked());
    stack->addWidget(makeActions());
    stack->addStretch(1);
    outer->addStretch(0);
    outer->addWidget(column, 1);
    outer->addStretch(0);
    setWidget(page);

    // Goes through request(), so several signals in one turn update the page once, after the code
    // that changed the model has returned.
    connect(&m_model, &HalvonModel::changed, m_refresh, &QueuedRefresh::request);
    // Called directly, so the page has its texts before it is first shown.
    refresh();
}

// The slate fill, the empty texts and the switch colours are placeholders; refresh() replaces them
// with those of the current status. The panel has no parent until the constructor adds it to the
// column.
QWidget* HalvonHomeView::makeHero()
{
    m_hero = new RoundedPanel(Palette::slate(), 30);
    m_hero->setObjectName(QStringLiteral("hero"));
    auto* stack = new QVBoxLayout(m_hero);
    stack->setContentsMargins(20, 24, 20, 24);
    stack->setSpacing(10);
    m_statusIcon = new SymbolBadge(88, 44);
    m_statusIcon->setObjectName(QStringLiteral("statusIcon"));
    stack->addWidget(m_statusIcon, 0, Qt::AlignHCenter);
    m_statusTitle = makeLabel(QString(), pointFont(30, QFont::Bold, true), QStringLiteral("statusTitle"));
    m_statusTitle->setAlignment(Qt::AlignCenter);
    // The panel is filled with the status colour, so its texts are white instead of the palette's
    // text colour.
    setTextColor(m_statusTitle, Qt::white);
    stack->addWidget(m_statusTitle);
    m_statusDetail = makeLabel(QString(), styleFont(TextStyle::subheadline, QFont::Medium), QStringLiteral("statusDetail"));
    m_statusDetail->setAlignment(Qt::AlignCenter);
    m_statusDetail->setWordWrap(true);
    setTextColor(m_statusDetail, withOpacity(Qt::white, 0.9));
    stack->addWidget(m_statusDetail);
    m_switch = new BoldSwitch(withOpacity(Qt::black, 0.35), Palette::slate());
    m_switch->setObjectName(QStringLiteral("protectionSwitch"));
    m_switch->setAccessibleName(QStringLiteral("Protection"));
    // Passes the wish to the model. refresh() sets the switch again from isFullyProtected(), so it
    // ends up showing the model's state and not the click.
    connect(m_switch, &BoldSwitch::clicked, this, [this](bool on) { m_model.setProtectionEnabled(on); });
    stack->addSpacing(4);
    stack->addWidget(m_switch, 0, Qt::AlignHCenter);
    m_finishSetup = new PillButton(QStringLiteral("Finish Setup"), styleFont(TextStyle::subheadline, QFont::DemiBold),
                                   Qt::white, Palette::orange(), QMargins(18, 8, 18, 8));
    m_finishSetup->setObjectName(QStringLiteral("finishSetup"));
    connect(m_finishSetup, &PillButton::clicked, this, [this] { m_model.setShowingSetup(true); });
    stack->addWidget(m_finishSetup, 0, Qt::AlignHCenter);
    return m_hero;
}

// The texts of this card are fixed. What varies is whether it is visible and whether the button is
// enabled, both set in refresh().
QWidget* HalvonHomeView::makeCertificateCard()
{
    m_certificateCard = new Card(0);
    m_certificateCard->setObjectName(QStringLiteral("certificateCard"));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    auto* seal = makeSymbol(QStringLiteral("seal"), 20, Palette::orange(), QStringLiteral("certificateSymbol"));
    seal->setFixedWidth(30);
    row->addWidget(seal);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeLabel(QStringLiteral("Ovelix certificate is not trusted yet"), styleFont(TextStyle::body),
                               QStringLiteral("certificateTitle")));
    auto* why = makeLabel(QStringLiteral("Needed to block ads inside secure (HTTPS) pages."),
                          styleFont(TextStyle::caption), QStringLiteral("certificateDetail"));
    setTextColor(why, secondaryColor());
    texts->addWidget(why);
    row->addLayout(texts);
    row->addStretch(1);
    m_trust = new QPushButton(QStringLiteral("Trust\u2026"));
    m_trust->setObjectName(QStringLiteral("trustButton"));
    m_trust->setDefault(true);
    connect(m_trust, &QPushButton::clicked, this, [this] { m_model.trustCertificate(); });
    row->addWidget(m_trust);
    m_certificateCard->content()->addLayout(row);
    return m_certificateCard;
}

// Builds the large count, the bar and the four tiles below. The numbers start out empty and come
// with refresh(); the symbols, labels and colours of the tiles are set here for good.
QWidget* HalvonHomeView::makeStatistics()
{
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("statistics"));
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    auto* card = new Card(16);
    card->setObjectName(QStringLiteral("statisticsCard"));
    card->content()->setSpacing(10);
    auto* header = new QHBoxLayout;
    m_blocked = makeLabel(QString(), pointFont(44, QFont::Bold, true), QStringLiteral("blockedCount"));
    // Baseline alignment puts the large number and the smaller words on one line of writing;
    // centring would make the words float.
    header->addWidget(m_blocked, 0, Qt::AlignBaseline);
    auto* word = makeLabel(QStringLiteral("blocked"), styleFont(TextStyle::title3), QStringLiteral("blockedWord"));
    setTextColor(word, secondaryColor());
    header->addWidget(word, 0, Qt::AlignBaseline);
    header->addStretch(1);
    m_requests = makeLabel(QString(), styleFont(TextStyle::subheadline), QStringLiteral("requestsChecked"));
    setTextColor(m_requests, secondaryColor());
    header->addWidget(m_requests, 0, Qt::AlignBaseline);
    card->content()->addLayout(header);
    m_bar = new CategoryBar;
    m_bar->setObjectName(QStringLiteral("categoryBar"));
    card->content()->addWidget(m_bar);
    stack->addWidget(card);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    // Called with no engine state, just for ids, symbols, labels and colours. refresh() later
    // fills m_tiles by index, so the slices must come in the same order both times.
    const auto slices = HomePresentation::slicesOf(nullptr);
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const StatSlice& s = slices[i];
        auto* tile = new ColorTile(s.symbol, QString(), s.label, s.color,
                                   s.id == QLatin1String("threats") ? Palette::cocoa() : QColor(Qt::white));
        tile->setObjectName(QStringLiteral("tile.") + s.id);
        grid->addWidget(tile, 0, int(i));
        m_tiles[i] = tile;
    }
    // The last slot is not a slice: pages cleaned is a separate figure and has no part in the bar.
    m_tiles[3] = new ColorTile(QStringLiteral("sparkles"), QString(), QStringLiteral("Pages cleaned"), Palette::blue(),
                               Qt::white);
    m_tiles[3]->setObjectName(QStringLiteral("tile.pages"));
    grid->addWidget(m_tiles[3], 0, 3);
    // Equal stretch gives equal tiles as long as their contents fit: 640 wide with three gaps of
    // 12 leaves 604, or 151 each.
    for (int c = 0; c < 4; ++c) {
        grid->setColumnStretch(c, 1);
        grid->setColumnMinimumWidth(c, 10);
    }
    stack->addLayout(grid);
    return section;
}

// Only the header is built here. m_appRows stays empty until refresh() adds a row per app, and the
// whole card is hidden while there are none.
QWidget* HalvonHomeView::makeMostBlocked()
{
    m_mostBlockedCard = new Card(0);
    m_mostBlockedCard->setObjectName(QStringLiteral("mostBlockedCard"));
    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 12, 14, 6);
    header->addWidget(
        makeLabel(QStringLiteral("Most blocked"), styleFont(TextStyle::subheadline, QFont::Medium), QStringLiteral("mostBlockedTitle")));
    header->addStretch(1);
    auto* all = new QPushButton(QStringLiteral("All Apps"));
    all->setObjectName(QStringLiteral("allApps"));
    all->setFlat(true);
    all->setCursor(Qt::PointingHandCursor);
    setTextColor(all, palette().color(QPalette::Link));
    connect(all, &QPushButton::clicked, this, [this] { m_select(HalvonSection::apps); });
    header->addWidget(all);
    m_mostBlockedCard->content()->addLayout(header);
    m_appRows = new QVBoxLayout;
    m_appRows->setSpacing(0);
    m_mostBlockedCard->content()->addLayout(m_appRows);
    m_mostBlockedCard->content()->addSpacing(6);
    return m_mostBlockedCard;
}

// The log and reset rows are complete here, while the picker and update rows get their titles in
// refresh(), because those follow the engine's state.
QWidget* HalvonHomeView::makeActions()
{
    auto* card = new Card(0);
    card->setObjectName(QStringLiteral("actionsCard"));
    auto* log = new HomeRow(QStringLiteral("list.bullet.rectangle"), QStringLiteral("Filtering log"), QString(), true);
    log->setObjectName(QStringLiteral("row.log"));
    connect(log, &HomeRow::clicked, this, [this] { m_select(HalvonSection::log); });
    m_pickerRow = new HomeRow(QStringLiteral("hand.tap"), QString(), QString(), false);
    m_pickerRow->setObjectName(QStringLiteral("row.picker"));
    // The row sends what the engine's state said when it was drawn.
    connect(m_pickerRow, &HomeRow::clicked, this, [this] { toggleElementPicker(m_model, m_pickerArmed); });
    m_updateRow = new HomeRow(QStringLiteral("arrow.down.circle"), QString(), QString(), false);
    m_updateRow->setObjectName(QStringLiteral("row.update"));
    connect(m_updateRow, &HomeRow::clicked, this, [this] { requestFilterUpdate(m_model); });
    auto* reset = new HomeRow(QStringLiteral("arrow.counterclockwise"), QStringLiteral("Reset statistics"), QString(),
                              false);
    reset->setObjectName(QStringLiteral("row.reset"));
    connect(reset, &HomeRow::clicked, this, [this] { resetStatistics(m_model); });
    HomeRow* rows[] = {log, m_pickerRow, m_updateRow, reset};
    // Dividers go between rows, so the first has none above it: four rows, three dividers.
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            card->content()->addWidget(divider(56));
        card->content()->addWidget(rows[i]);
    }
    return card;
}

// Copies the model's current state into the widgets. It reads everything anew, so it can run any
// number of times once the page is built; only the app rows are compared with the last run, as
// they are the one part that is torn down and made again.
void HalvonHomeView::refresh()
{
    const StatusPresentation status = StatusPresentation::of(m_model);
    const QColor colour = status.color();
    const Clock::time_point now = m_model.clock().now();
    // One status colours the fill, the icon, the switch and the pill's text, so they change
    // together.
    m_hero->setFill(colour);
    m_statusIcon->setSymbol(status.symbol(), colour);
    m_statusTitle->setText(status.title(now, m_model.timeZone()));
    m_statusDetail->setText(status.homeDetail(m_model.timeZone()));
    m_switch->setChecked(m_model.isFullyProtected());
    m_switch->setColors(withOpacity(Qt::black, 0.35), colour);
    m_finishSetup->setVisible(status.status.kind == HalvonModelStatus::Kind::needsSetup);
    m_finishSetup->setColors(Qt::white, colour);

    // HomePresentation turns the state and the running flag into texts, numbers and enabled flags;
    // nothing here reads through the pointer directly.
    const EngineState* state = m_model.engine().state();
    const bool running = m_model.engine().phase() == HalvonModelStatus::EnginePhase::running;
    const HomePresentation home = HomePresentation::of(state, running);

    m_certificateCard->setVisible(HomePresentation::showsCertificateCard(
        m_model.halvon().httpsFiltering, m_model.certificateChecked(), m_model.certificateTrusted()));
    m_trust->setEnabled(home.trustEnabled);

    m_blocked->setText(compactCount(home.blocked));
    m_requests->setText(QStringLiteral("of ") + compactCount(home.requests) + QStringLiteral(" requests checked"));
    m_bar->setFigures(home.slices, home.requests);
    for (std::size_t i = 0; i < home.slices.size(); ++i)
        m_tiles[i]->setValue(compactCount(home.slices[i].count));
    m_tiles[3]->setValue(compactCount(home.pagesFiltered));

    m_mostBlockedCard->setVisible(!home.mostBlocked.empty());
    // The rows are rebuilt only when what they show changed.
    QString key;
    // One line per app, in order, such as path, name, 120 and 900 parted by tabs. A new count,
    // name or order changes the key; an empty list gives an empty key, which removes the old rows.
    for (const HomePresentation::App& app : home.mostBlocked)
        key += app.path + QLatin1Char('\t') + app.name + QLatin1Char('\t') + QString::number(app.blocked) +
               QLatin1Char('\t') + QString::number(app.requests) + QLatin1Char('\n');
    if (key != m_appRowsKey) {
        m_appRowsKey = key;
        // takeAt() hands over the layout item, which does not own its widget, so both are deleted,
        // the widget first because it is reached through the item.
        while (QLayoutItem* item = m_appRows->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (std::size_t i = 0; i < home.mostBlocked.size(); ++i) {
            const HomePresentation::App& app = home.mostBlocked[i];
            auto* row = new QWidget;
            row->setObjectName(QStringLiteral("app.%1").arg(i));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(14, 7, 14, 7);
            line->addWidget(makeLabel(app.name, styleFont(TextStyle::callout), QStringLiteral("appName")));
            line->addStretch(1);
            // Grouped figures here, where the tiles use the compact form.
            auto* figures = makeLabel(groupedCount(app.blocked) + QStringLiteral(" of ") + groupedCount(app.requests),
                                      styleFont(TextStyle::callout), QStringLiteral("appFigures"));
            setTextColor(figures, secondaryColor());
            line->addWidget(figures);
            m_appRows->addWidget(row);
        }
    }

    // Stored in the same pass as the title, so until the next refresh a click sends the request
    // that matches the words on the row, even if the model has moved on.
    m_pickerArmed = home.pickerArmed;
    m_pickerRow->setTitle(home.pickerTitle);
    m_pickerRow->setEnabled(home.pickerEnabled);
    m_updateRow->setTitle(home.updateTitle);
    m_updateRow->setValue(home.rulesSummary);
    m_updateRow->setEnabled(home.updateEnabled);
}

} // namespace ovelix
