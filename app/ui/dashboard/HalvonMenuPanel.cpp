/*
 * Builds and drives a fixed-width panel with protection status, pause controls, an update banner,
 * statistics, level buttons and actions. The constructor runs the make methods once; they create
 * the widgets and keep pointers to those that change, and refresh() fills these from the model,
 * the update controller and the engine. Clicks go to the model, the updater, engine requests or
 * the callbacks in m_actions, and change signals request the next refresh. Some clicks depend on
 * values the last refresh() stored: m_pauseActions, m_bannerReady and m_pickerArmed. A one-second
 * timer updates the title while the panel is shown.
 */
#include "app/ui/dashboard/HalvonMenuPanel.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/BoldSwitch.h"
#include "app/ui/common/Card.h"
#include "app/ui/common/FocusRing.h"
#include "app/ui/common/CompactCount.h"
#include "app/ui/common/Palette.h"
#include "app/ui/common/PillButton.h"
#include "app/ui/common/QueuedRefresh.h"
#include "app/ui/common/ShrinkLabel.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/dashboard/EngineActions.h"
#include "app/ui/dashboard/HalvonLevelPicker.h"
#include "app/ui/dashboard/MiniTile.h"
#include "app/ui/dashboard/StatusPresentation.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace ovelix {

using Kind = HalvonModelStatus::Kind;

namespace {

// A button whose face is a layout of labels on a rounded fill (the update
// banner); the labels let clicks through to it.
class SurfaceButton final : public QAbstractButton {
public:
    SurfaceButton(QColor fill, double radius) : m_fill(std::move(fill)), m_radius(radius)
    {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The vertical policy is Fixed, so the height returned here is the height the button gets. It
    // comes from the inner layout, and without a layout the size is invalid, which tells Qt there
    // is no preference.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

protected:
    // QAbstractButton leaves painting to its subclasses, so the whole face is drawn here. Child
    // widgets paint after their parent and therefore appear on top of the fill.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), m_radius, m_radius);
        // A factor of 110 divides the colour's brightness by 1.1 while the button is held down, so
        // a value of 220 becomes 200.
        p.fillPath(shape, isDown() ? m_fill.darker(110) : m_fill);
        drawFocusRing(p, *this, QRectF(rect()), m_radius);
    }

private:
    QColor m_fill;
    double m_radius;
};

// The fill is the primary colour at 5% opacity, so it tints whatever lies beneath it. It is
// computed on each call; a widget keeps the colour it was given until it is passed a new one.
QColor surface()
{
    return withOpacity(primaryColor(), 0.05);
}

// Empties a layout, including nested ones, but leaves the layout itself usable. takeAt(0) hands
// over ownership of each item and returns null once nothing is left, which ends the loop.
void clear(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        // deleteLater() keeps the widget alive until control returns to the event loop, so a
        // button in a row is not destroyed while it may still be handling its click. Hiding it at
        // once keeps the old row from showing beside its replacement in the meantime.
        if (QWidget* w = item->widget())
            w->deleteLater(), w->hide();
        if (QLayout* inner = item->layout())
            clear(inner);
        // Deleting the item does not delete a widget it wraps, which is why the widget is handled
        // separately above. For a nested layout the item is the layout itself, so it must be
        // emptied first.
        delete item;
    }
}

} // namespace

// The make methods return widgets without a parent; adding them to the layout installed on this
// panel gives them one, and with it an owner. The order of the calls is the order from top to
// bottom.
HalvonMenuPanel::HalvonMenuPanel(HalvonModel& model, Actions actions, QWidget* parent)
    : QWidget(parent), m_model(model), m_actions(std::move(actions)),
      m_refresh(new QueuedRefresh([this] { refresh(); }, this)), m_timeline(new QTimer(this))
{
    setObjectName(QStringLiteral("menuPanel"));
    setFixedWidth(328);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(10, 10, 10, 10);
    stack->setSpacing(10);
    stack->addWidget(makeStatusCard());
    stack->addWidget(makePauseControls());
    stack->addWidget(makeUpdateBanner());
    stack->addWidget(makeStatistics());
    stack->addWidget(makeLevelRow());
    stack->addWidget(makeActions());
    stack->addWidget(makeFooter());

    // The timer is only configured here. showEvent() starts it and hideEvent() stops it.
    m_timeline->setInterval(1000);
    connect(m_timeline, &QTimer::timeout, this, &HalvonMenuPanel::tick);
    connect(&m_model, &HalvonModel::changed, m_refresh, &QueuedRefresh::request);
    // The ready and available versions live in the update controller, so the banner needs these
    // two signals in addition to the model's changed signal.
    UpdateController& updates = m_model.updates();
    connect(&updates, &UpdateController::readyVersionChanged, m_refresh, &QueuedRefresh::request);
    connect(&updates, &UpdateController::availableVersionChanged, m_refresh, &QueuedRefresh::request);
    // This must come after all the make methods, because refresh() dereferences the widget
    // pointers they store. It also gives the widgets their first texts and colours.
    refresh();
}

// The slate and orange used here are only starting colours: refresh() recolours the card, the
// switch and the setup button to match the status, and shows the setup button only when the status
// is needsSetup.
QWidget* HalvonMenuPanel::makeStatusCard()
{
    m_card = new RoundedPanel(Palette::slate(), 20);
    m_card->setObjectName(QStringLiteral("statusCard"));
    auto* stack = new QVBoxLayout(m_card);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    m_statusIcon = new SymbolBadge(46, 24);
    m_statusIcon->setObjectName(QStringLiteral("statusIcon"));
    row->addWidget(m_statusIcon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new ShrinkLabel(0.8);
    m_title->setObjectName(QStringLiteral("statusTitle"));
    m_title->setFont(pointFont(19, QFont::Bold, true));
    texts->addWidget(m_title);
    m_detail = makeLabel(QString(), styleFont(TextStyle::caption, QFont::Medium), QStringLiteral("statusDetail"));
    m_detail->setWordWrap(true);
    texts->addWidget(m_detail);
    row->addLayout(texts, 1);
    row->addSpacing(6);
    m_switch = new BoldSwitch(withOpacity(Qt::black, 0.32), Palette::slate());
    m_switch->setObjectName(QStringLiteral("protectionSwitch"));
    m_switch->setAccessibleName(QStringLiteral("Protection"));
    connect(m_switch, &BoldSwitch::clicked, this, [this](bool on) { setProtection(on); });
    row->addWidget(m_switch);
    stack->addLayout(row);
    m_finishSetup = new PillButton(QStringLiteral("Finish Setup"), styleFont(TextStyle::subheadline, QFont::DemiBold),
                                   Qt::white, Palette::orange(), QMargins(0, 7, 0, 7));
    m_finishSetup->setObjectName(QStringLiteral("finishSetup"));
    m_finishSetup->setStretch(true);
    connect(m_finishSetup, &PillButton::clicked, this, &HalvonMenuPanel::finishSetup);
    stack->addWidget(m_finishSetup);
    return m_card;
}

// The three buttons are created blank and keep their positions for the panel's lifetime. refresh()
// gives each one a title, a symbol and an action for the current status, so one button can pause
// in one state and resume in another.
QWidget* HalvonMenuPanel::makePauseControls()
{
    m_pauseControls = new QWidget;
    m_pauseControls->setObjectName(QStringLiteral("pauseControls"));
    auto* stack = new QVBoxLayout(m_pauseControls);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    for (int i = 0; i < 3; ++i) {
        auto* button = new PillButton(QString(), styleFont(TextStyle::caption, QFont::DemiBold), surface(),
                                      primaryColor(), QMargins(4, 8, 4, 8));
        button->setObjectName(QStringLiteral("pauseButton.%1").arg(i));
        button->setRadius(12);
        button->setMinimumScale(0.8);
        button->setStretch(true);
        connect(button, &PillButton::clicked, this, [this, i] {
            // The action is looked up at click time, not captured when the button is made, so it
            // matches the title that refresh() set together with it.
            switch (m_pauseActions[i]) {
            case PanelPresentation::PauseAction::resumeNow:
                resumeNow();
                break;
            case PanelPresentation::PauseAction::pause5Minutes:
                // The duration is in seconds: 5 times 60 is 300 here, and 60 times 60 is 3600 for
                // the hour below.
                m_model.pause(300);
                break;
            case PanelPresentation::PauseAction::pause1Hour:
                m_model.pause(3600);
                break;
            case PanelPresentation::PauseAction::pauseUntilMorning:
                m_model.pauseUntilMorning();
                break;
            }
        });
        row->addWidget(button, 1);
        m_pauseButtons[i] = button;
    }
    stack->addLayout(row);
    m_siteList = new RoundedPanel(surface(), 14);
    m_siteList->setObjectName(QStringLiteral("siteList"));
    // The rows are left empty here; rebuildSites() fills them and replaces them later.
    m_siteRows = new QVBoxLayout(m_siteList);
    m_siteRows->setContentsMargins(10, 10, 10, 10);
    m_siteRows->setSpacing(7);
    stack->addWidget(m_siteList);
    return m_pauseControls;
}

QWidget* HalvonMenuPanel::makeUpdateBanner()
{
    auto* banner = new SurfaceButton(Palette::blue(), 14);
    banner->setObjectName(QStringLiteral("updateBanner"));
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(12, 8, 12, 8);
    auto* icon = makeSymbol(QStringLiteral("arrow.down.app.fill"), 16, Qt::white, QStringLiteral("bannerSymbol"));
    m_bannerText = makeLabel(QString(), styleFont(TextStyle::callout, QFont::DemiBold), QStringLiteral("bannerText"));
    setTextColor(m_bannerText, Qt::white);
    m_bannerPill = new PillButton(QString(), styleFont(TextStyle::caption, QFont::DemiBold), Qt::white, Palette::blue(),
                                  QMargins(10, 4, 10, 4));
    m_bannerPill->setObjectName(QStringLiteral("bannerPill"));
    // The pill is a button itself and would otherwise take the click. With mouse events passing
    // through all three children, a click anywhere on the banner reaches the banner's own handler.
    for (QWidget* w : {static_cast<QWidget*>(icon), static_cast<QWidget*>(m_bannerText),
                       static_cast<QWidget*>(m_bannerPill)})
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(icon);
    row->addWidget(m_bannerText);
    row->addStretch(1);
    row->addWidget(m_bannerPill);
    // m_bannerReady is read on click and holds what refresh() stored along with the banner's text,
    // so the action fits the wording on display.
    connect(banner, &QAbstractButton::clicked, this, [this] { installOrCheckUpdate(m_bannerReady); });
    m_banner = banner;
    return banner;
}

QWidget* HalvonMenuPanel::makeStatistics()
{
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("statistics"));
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(4, 0, 4, 0);
    header->setSpacing(6);
    m_blocked = makeLabel(QString(), pointFont(30, QFont::Bold, true), QStringLiteral("blockedCount"));
    header->addWidget(m_blocked, 0, Qt::AlignBaseline);
    auto* word = makeLabel(QStringLiteral("blocked"), styleFont(TextStyle::callout), QStringLiteral("blockedWord"));
    setTextColor(word, secondaryColor());
    header->addWidget(word, 0, Qt::AlignBaseline);
    header->addStretch(1);
    m_requests = makeLabel(QString(), styleFont(TextStyle::caption), QStringLiteral("requestsChecked"));
    setTextColor(m_requests, secondaryColor());
    header->addWidget(m_requests, 0, Qt::AlignBaseline);
    stack->addLayout(header);
    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(8);
    // Without an engine state this call still supplies the labels and colours, which are set once
    // here. refresh() later updates only the values.
    const auto rows = PanelPresentation::tiles(nullptr);
    const char* names[] = {"mini.ads", "mini.trackers", "mini.threats"};
    // The names and m_tiles are indexed by the length of rows, so a further category also needs a
    // name and a slot in m_tiles.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto* tile = new MiniTile(0, rows[i].label, rows[i].color, rows[i].ink);
        tile->setObjectName(QString::fromLatin1(names[i]));
        tiles->addWidget(tile, 1);
        m_tiles[i] = tile;
    }
    stack->addLayout(tiles);
    return section;
}

QWidget* HalvonMenuPanel::makeLevelRow()
{
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("levelRow"));
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(4, 0, 4, 0);
    stack->setSpacing(6);
    auto* header = new QHBoxLayout;
    auto* heading = makeLabel(QStringLiteral("Level"), styleFont(TextStyle::caption, QFont::DemiBold),
                              QStringLiteral("levelHeading"));
    setTextColor(heading, secondaryColor());
    header->addWidget(heading);
    header->addStretch(1);
    m_customNote = makeLabel(QStringLiteral("Your own lists"), styleFont(TextStyle::caption), QStringLiteral("customNote"));
    setTextColor(m_customNote, secondaryColor());
    header->addWidget(m_customNote);
    stack->addLayout(header);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    // Button i belongs to preset i. refresh() walks m_levels with the same index to decide which
    // button to highlight, so both loops must use the order of protectionPresets().
    for (std::size_t i = 0; i < protectionPresets().size(); ++i) {
        const ProtectionLevel level = protectionPresets()[i];
        auto* button = new PillButton(QString::fromUtf8(title(level).data(), qsizetype(title(level).size())),
                                      styleFont(TextStyle::caption, QFont::DemiBold), surface(), primaryColor(),
                                      QMargins(2, 7, 2, 7));
        button->setObjectName(QStringLiteral("levelButton.") + QString::fromUtf8(rawValue(level).data()));
        button->setRadius(10);
        button->setMinimumScale(0.8);
        button->setStretch(true);
        // This is the same function the cards in the level picker call, so a preset has the same
        // effect from either place. The level is captured by value because the loop variable is
        // gone by the time of the click.
        connect(button, &PillButton::clicked, this, [this, level] { HalvonLevelPicker::selectLevel(m_model, level); });
        row->addWidget(button, 1);
        m_levels[i] = button;
    }
    stack->addLayout(row);
    return section;
}

QWidget* HalvonMenuPanel::makeActions()
{
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("actions"));
    auto* row = new QHBoxLayout(section);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Shared look for the two action buttons. They start without text, since refresh() sets the
    // title and the enabled state from the engine.
    auto make = [&](const QString& name, const QString& symbol) {
        auto* button = new PillButton(QString(), styleFont(TextStyle::callout, QFont::Medium), surface(), primaryColor(),
                                      QMargins(6, 9, 6, 9));
        button->setObjectName(name);
        button->setRadius(12);
        button->setMinimumScale(0.8);
        button->setStretch(true);
        button->setSymbol(symbol, Palette::blue(), 15);
        row->addWidget(button, 1);
        return button;
    };
    m_picker = make(QStringLiteral("pickerButton"), QStringLiteral("hand.tap.fill"));
    // The button sends what the engine's state said when it was drawn.
    connect(m_picker, &PillButton::clicked, this, [this] { toggleElementPicker(m_model, m_pickerArmed); });
    m_update = make(QStringLiteral("updateButton"), QStringLiteral("arrow.down.circle.fill"));
    connect(m_update, &PillButton::clicked, this, [this] { requestFilterUpdate(m_model); });
    return section;
}

QWidget* HalvonMenuPanel::makeFooter()
{
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("footer"));
    auto* row = new QHBoxLayout(section);
    row->setContentsMargins(4, 2, 4, 0);
    auto* open = new PillButton(QStringLiteral("Open Ovelix"), styleFont(TextStyle::callout, QFont::DemiBold),
                                Palette::blue(), Qt::white, QMargins(14, 7, 14, 7));
    open->setObjectName(QStringLiteral("openOvelix"));
    connect(open, &PillButton::clicked, this, &HalvonMenuPanel::openMainWindow);
    row->addWidget(open);
    row->addStretch(1);
    auto* quit = new QPushButton(QStringLiteral("Quit"));
    quit->setObjectName(QStringLiteral("quitButton"));
    quit->setFlat(true);
    quit->setFont(styleFont(TextStyle::callout));
    quit->setCursor(Qt::PointingHandCursor);
    setTextColor(quit, secondaryColor());
    connect(quit, &QPushButton::clicked, this, [this] {
        // An empty std::function throws when called, so each callback in m_actions is tested first
        // and a missing one makes the action do nothing.
        if (m_actions.quit)
            m_actions.quit();
    });
    // The shortcut clicks the button instead of calling the callback, so keyboard and mouse share
    // one path. On macOS, Qt maps this key combination to Command-Q.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(shortcut, &QShortcut::activated, quit, &QPushButton::click);
    row->addWidget(quit);
    return section;
}

void HalvonMenuPanel::openMainWindow()
{
    if (m_actions.openMainWindow)
        m_actions.openMainWindow();
}

// Handles a click on the switch. The model may answer the request by asking for setup, and the
// main window is then opened.
void HalvonMenuPanel::setProtection(bool on)
{
    m_model.setProtectionEnabled(on);
    if (m_model.showingSetup())
        openMainWindow();
    // Redraws immediately instead of waiting for a signal. The switch is set from
    // isFullyProtected(), not from the requested value, so a request that did not lead to full
    // protection leaves it shown as off.
    refresh();
}

void HalvonMenuPanel::finishSetup()
{
    // The flag is set before the window is opened, so the callback already finds the model in
    // setup mode.
    m_model.setShowingSetup(true);
    openMainWindow();
}

void HalvonMenuPanel::resumeNow()
{
    // Clears only the general pause. Sites paused one by one keep their own end times in
    // pausedSites and are resumed from their rows.
    m_model.editHalvon([](HalvonSettings& h) { h.pausedUntil.reset(); });
}

QStringList HalvonMenuPanel::offeredSites() const
{
    return PanelPresentation::offeredSites(m_model.recentSites(), m_model.activePausedSites(),
                                           m_model.settings().allowlist);
}

// With an update ready, the update controller takes over and nothing else runs. Otherwise the
// application is activated first and the check is started afterwards; a null updater controller
// means no check is started.
void HalvonMenuPanel::installOrCheckUpdate(bool ready)
{
    UpdateController& updates = m_model.updates();
    if (ready) {
        updates.installOrCheck();
        return;
    }
    if (m_actions.activate)
        m_actions.activate();
    if (StandardUpdaterController* controller = updates.controller())
        controller->checkForUpdates();
}

// The title depends on the current time as well as on the status, so it can go out of date without
// any model signal. The other widgets are left alone, which keeps the work done each second small.
void HalvonMenuPanel::tick()
{
    m_title->setText(StatusPresentation::title(m_model.status(), m_model.clock().now(), m_model.timeZone()));
}

void HalvonMenuPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The timer was stopped while the panel was hidden and its first tick comes a full second
    // after the start, so without this call the panel could open with an outdated title.
    refresh();
    m_timeline->start();
}

void HalvonMenuPanel::hideEvent(QHideEvent* event)
{
    m_timeline->stop();
    QWidget::hideEvent(event);
}

// Brings the site rows up to date: first sites offered for letting through, then sites already
// paused. A text key describes what the rows show, and an unchanged key skips the rebuild, so
// widgets are not replaced under the pointer on every refresh.
void HalvonMenuPanel::rebuildSites()
{
    const QStringList offered = offeredSites();
    const std::vector<std::string> paused = m_model.activePausedSites();
    // Rows are rebuilt only when what they show changed.
    QString key = offered.join(QLatin1Char('\n')) + QStringLiteral("\n|");
    // This refers to the model's own map and is used only within this call. The click handlers
    // below run later and therefore capture a copy of the host instead.
    const auto& ends = m_model.halvon().pausedSites;
    for (const std::string& host : paused) {
        key += QString::fromStdString(host);
        // The displayed end time is part of the key, so extending a pause redraws its row. The bar
        // keeps the two groups apart: a.com offered gives "a.com", a newline and the bar, while
        // a.com paused puts the bar before the name.
        if (auto it = ends.find(host); it != ends.end())
            key += QStringLiteral("@") + shortTime(it->second, m_model.timeZone());
        key += QLatin1Char('\n');
    }
    // Visibility is settled before the early return, so it is updated even when the rows are kept.
    // The list is hidden only when both groups are empty.
    m_siteList->setVisible(!offered.isEmpty() || !paused.empty());
    if (key == m_sitesKey)
        return;
    m_sitesKey = key;
    // The previous rows go first, since everything below appends to the layout.
    clear(m_siteRows);
    auto hostLabel = [](const QString& host) {
        auto* label = new ShrinkLabel(1.0);
        label->setObjectName(QStringLiteral("host"));
        label->elideMode = Qt::ElideMiddle;
        label->setFont(styleFont(TextStyle::callout));
        label->setText(host);
        return label;
    };
    // The heading belongs to the offered sites only; a list with nothing but paused sites has
    // none.
    if (!offered.isEmpty()) {
        auto* heading = makeLabel(QStringLiteral("Site not working?"), styleFont(TextStyle::caption, QFont::DemiBold),
                                  QStringLiteral("sitesHeading"));
        setTextColor(heading, secondaryColor());
        m_siteRows->addWidget(heading);
    }
    for (int i = 0; i < offered.size(); ++i) {
        const QString host = offered[i];
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("offered.%1").arg(i));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(hostLabel(host), 1);
        line->addSpacing(6);
        auto* let = new PillButton(QStringLiteral("Let through 1 h"), styleFont(TextStyle::caption, QFont::DemiBold),
                                   withOpacity(Palette::amber(), 0.22), Palette::cocoa(), QMargins(9, 4, 9, 4));
        let->setObjectName(QStringLiteral("letThrough"));
        // The pause lasts 3600 seconds, which is the one hour named on the button.
        connect(let, &PillButton::clicked, this, [this, host] { m_model.pauseSite(host.toStdString(), 3600); });
        line->addWidget(let);
        m_siteRows->addWidget(row);
    }
    for (std::size_t i = 0; i < paused.size(); ++i) {
        const QString host = QString::fromStdString(paused[i]);
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("paused.%1").arg(i));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(makeSymbol(QStringLiteral("pause.circle.fill"), 14, Palette::amber(), QStringLiteral("pausedSymbol")));
        line->addWidget(hostLabel(host), 1);
        line->addSpacing(6);
        // A paused host without an entry in the map gets a row without an end time, and it can
        // still be resumed.
        if (auto it = ends.find(paused[i]); it != ends.end()) {
            auto* until = makeLabel(QStringLiteral("until ") + shortTime(it->second, m_model.timeZone()),
                                    styleFont(TextStyle::caption), QStringLiteral("until"));
            setTextColor(until, secondaryColor());
            line->addWidget(until);
        }
        auto* resume = new PillButton(QString(), styleFont(TextStyle::caption), Qt::transparent, secondaryColor(),
                                      QMargins(2, 2, 2, 2));
        resume->setObjectName(QStringLiteral("resumeSite"));
        resume->setSymbol(QStringLiteral("xmark.circle.fill"), secondaryColor(), 14);
        resume->setToolTip((QStringLiteral("Filter ") + host + QStringLiteral(" again")).toHtmlEscaped());
        connect(resume, &PillButton::clicked, this, [this, host] { m_model.resumeSite(host.toStdString()); });
        line->addWidget(resume);
        m_siteRows->addWidget(row);
    }
}

// Copies the current state into the existing widgets; only the site rows are ever recreated. It
// can be called repeatedly, but not before the make methods have run.
void HalvonMenuPanel::refresh()
{
    const StatusPresentation status = StatusPresentation::of(m_model);
    const Kind kind = status.status.kind;
    const QColor c = status.color();
    const QColor k = StatusPresentation::panelInk(kind);
    m_card->setFill(c);
    m_statusIcon->setSymbol(status.symbol(), c);
    // Setting the title through tick() means the timer and a full refresh use the same text.
    tick();
    setTextColor(m_title, k);
    m_detail->setText(status.panelDetail());
    setTextColor(m_detail, withOpacity(k, 0.9));
    // The switch mirrors the model here, whatever the last click asked for.
    m_switch->setChecked(m_model.isFullyProtected());
    m_switch->setColors(withOpacity(Qt::black, 0.32), c);
    m_finishSetup->setVisible(kind == Kind::needsSetup);
    m_finishSetup->setColors(Qt::white, c);

    const bool pauses = PanelPresentation::showsPauseControls(kind);
    m_pauseControls->setVisible(pauses);
    // While the controls are hidden, neither the buttons nor the site rows are updated. They catch
    // up on the first refresh that shows them again, because the stored site key is then compared
    // with the new one.
    if (pauses) {
        const auto buttons = PanelPresentation::pauseButtons(kind);
        // Both bounds are checked, so a list of a different length cannot index past the three
        // buttons. Title, symbol and action are set together to keep them consistent.
        for (std::size_t i = 0; i < buttons.size() && i < m_pauseButtons.size(); ++i) {
            m_pauseButtons[i]->setText(buttons[i].title);
            m_pauseButtons[i]->setSymbol(buttons[i].symbol, primaryColor(), 11);
            m_pauseActions[i] = buttons[i].action;
        }
        rebuildSites();
    }

    UpdateController& updates = m_model.updates();
    // No value means there is nothing to announce and the banner is hidden. Its old text and
    // m_bannerReady then stay as they were, which has no effect because a hidden banner cannot be
    // clicked.
    const auto banner = PanelPresentation::updateBanner(updates.readyVersion(), updates.availableVersion());
    m_banner->setVisible(banner.has_value());
    if (banner) {
        m_bannerText->setText(banner->text);
        m_bannerPill->setText(banner->pill);
        m_bannerReady = banner->ready;
    }

    // The state pointer may be null, in which case both counters show the compact form of 0. The
    // phase is read separately and passed on with the state to decide the action buttons.
    const EngineState* state = m_model.engine().state();
    const bool running = m_model.engine().phase() == HalvonModelStatus::EnginePhase::running;
    m_blocked->setText(compactCount(state ? state->stats.blocked : 0));
    m_requests->setText(QStringLiteral("of ") + compactCount(state ? state->stats.requests : 0) +
                        QStringLiteral(" checked"));
    const auto tiles = PanelPresentation::tiles(state);
    // The result must have as many entries, in the same order, as the call in makeStatistics()
    // that created the tiles.
    for (std::size_t i = 0; i < tiles.size(); ++i)
        m_tiles[i]->setValue(tiles[i].value);

    const ProtectionLevel current = m_model.settings().level;
    m_customNote->setVisible(current == ProtectionLevel::custom);
    for (std::size_t i = 0; i < m_levels.size(); ++i) {
        const ProtectionLevel level = protectionPresets()[i];
        const bool selected = level == current;
        // Every button is recoloured on each pass, so the one that was selected before returns to
        // the neutral fill. The selected one takes the accent of its level with white text.
        m_levels[i]->setColors(selected ? accent(level) : surface(), selected ? QColor(Qt::white) : primaryColor());
        m_levels[i]->setChecked(selected);
    }

    const auto actions = PanelPresentation::actions(state, running);
    // Stored together with the picker's title, so a click sends the toggle that matches what the
    // button says even if the engine has changed since.
    m_pickerArmed = actions.pickerArmed;
    m_picker->setText(actions.pickerTitle);
    m_picker->setEnabled(actions.pickerEnabled);
    m_update->setText(actions.updateTitle);
    m_update->setEnabled(actions.updateEnabled);
}

} // namespace ovelix
