/*
 * Builds the setup sheet's widgets once and then lets refresh() fill them from the model as often
 * as it changes. The model's values pass through inputsOf() into SetupPresentation, which decides
 * texts, icons and visibility, and refresh() copies the result into the two step rows. Button
 * clicks don't touch the widgets: they call the model, whose changed signal asks m_refresh for a
 * new refresh(). Closing also goes through the model, by setShowingSetup(false). The remembered
 * HTTPS setting lets refresh() tell a change of that setting from other changes.
 */
#include "app/ui/dashboard/HalvonSetupSheet.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/Card.h"
#include "app/ui/common/Palette.h"
#include "app/ui/common/QueuedRefresh.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/dashboard/SetupPresentation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ovelix {

namespace {

// The values are matched to the fields of Inputs by position. Several neighbours are plain bools,
// so two swapped entries would still compile and quietly change what the sheet shows.
SetupPresentation::Inputs inputsOf(HalvonModel& model)
{
    // A present engine state and a running engine are passed separately: the first enables the
    // trust button, the second Try Again.
    return {model.isCapturing(),
            model.bypassedBy(),
            model.desktopUnswitchable(),
            model.certificateTrusted(),
            model.halvon().httpsFiltering,
            model.engine().state() != nullptr,
            model.engine().phase() == HalvonModelStatus::EnginePhase::running,
            model.noNetworkService()};
}

} // namespace

// m_httpsFiltering starts from the model's present value, so the refresh() at the end of the
// constructor sees no change and can't close a sheet that is just being opened. The callback given
// to m_refresh uses the step rows and buttons, so they all have to exist before it first runs.
HalvonSetupSheet::HalvonSetupSheet(HalvonModel& model, QWidget* parent)
    : QWidget(parent), m_model(model), m_refresh(new QueuedRefresh([this] { refresh(); }, this)),
      m_httpsFiltering(model.halvon().httpsFiltering)
{
    setObjectName(QStringLiteral("setupSheet"));
    setFixedWidth(520);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(16);

    auto* header = new QHBoxLayout;
    header->addWidget(makeLabel(QStringLiteral("Finish Setup"), styleFont(TextStyle::title2, QFont::Bold),
                                QStringLiteral("sheetTitle")));
    header->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"));
    done->setObjectName(QStringLiteral("doneButton"));
    done->setDefault(true);
    done->setAutoDefault(true);
    // Done closes the sheet whether or not the steps are complete, unlike finishSetupIfComplete().
    connect(done, &QPushButton::clicked, this, [this] { m_model.setShowingSetup(false); });
    header->addWidget(done);
    stack->addLayout(header);

    auto* banner = new RoundedPanel(Palette::orange(), 18);
    banner->setObjectName(QStringLiteral("banner"));
    auto* bannerRow = new QHBoxLayout(banner);
    bannerRow->setContentsMargins(14, 14, 14, 14);
    bannerRow->setSpacing(10);
    bannerRow->addWidget(
        makeSymbol(QStringLiteral("exclamationmark.shield.fill"), 18, Qt::white, QStringLiteral("bannerSymbol")));
    auto* bannerText = makeLabel(QStringLiteral("Protection turns on once these steps are done."),
                                 styleFont(TextStyle::subheadline, QFont::Medium), QStringLiteral("bannerText"));
    setTextColor(bannerText, Qt::white);
    bannerRow->addWidget(bannerText);
    bannerRow->addStretch(1);
    stack->addWidget(banner);

    auto* card = new Card(0);
    card->setObjectName(QStringLiteral("steps"));
    m_tryAgain = new QPushButton(QStringLiteral("Try Again"));
    m_tryAgain->setObjectName(QStringLiteral("tryAgain"));
    connect(m_tryAgain, &QPushButton::clicked, this, [this] { m_model.startCapture(); });
    // Created without a parent, the button gets one when makeStep() adds it to the row's layout;
    // from then on Qt's parent chain owns it.
    m_route = makeStep(QStringLiteral("step.route"), m_tryAgain, card);
    // Under the detail, where the desktop has no proxy setting to switch.
    m_transparentCapture = new QPushButton(QStringLiteral("Use Transparent Capture"));
    m_transparentCapture->setObjectName(QStringLiteral("useTransparentCapture"));
    connect(m_transparentCapture, &QPushButton::clicked, this, [this] { m_model.useTransparentCapture(); });
    // The step's text column is kept in StepRow so that this button can be added below the detail
    // after the row is built. Left alignment keeps it at its own width instead of stretching it
    // across the column.
    m_route.texts->addWidget(m_transparentCapture, 0, Qt::AlignLeft);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,60); margin-left: 52px;"));
    card->content()->addWidget(line);

    // Both trust buttons sit in one container, so refresh() hides them together with a single call
    // once the step is complete.
    m_trustActions = new QWidget;
    m_trustActions->setObjectName(QStringLiteral("trustActions"));
    auto* actions = new QVBoxLayout(m_trustActions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(6);
    m_trustButton = new QPushButton(QStringLiteral("Trust\u2026"));
    m_trustButton->setObjectName(QStringLiteral("trustButton"));
    connect(m_trustButton, &QPushButton::clicked, this, [this] { m_model.trustCertificate(); });
    actions->addWidget(m_trustButton, 0, Qt::AlignRight);
    auto* skip = new QPushButton(QStringLiteral("Skip HTTPS Filtering"));
    skip->setObjectName(QStringLiteral("skipHTTPS"));
    skip->setFlat(true);
    skip->setFont(styleFont(TextStyle::caption));
    skip->setCursor(Qt::PointingHandCursor);
    setTextColor(skip, palette().color(QPalette::Link));
    // The click leads to a settings change in the model, and the sheet follows when the model
    // reports it.
    connect(skip, &QPushButton::clicked, this, &HalvonSetupSheet::skipHTTPSFiltering);
    actions->addWidget(skip, 0, Qt::AlignRight);
    m_trust = makeStep(QStringLiteral("step.trust"), m_trustActions, card);
    stack->addWidget(card);

    auto* note = makeLabel(QStringLiteral("Skipping HTTPS filtering means Ovelix can only block whole sites by name, "
                                          "not ads inside pages."),
                           styleFont(TextStyle::footnote), QStringLiteral("note"));
    note->setWordWrap(true);
    setTextColor(note, secondaryColor());
    stack->addWidget(note);

    // Model changes go to the queue's request() and not straight to refresh(), which runs from the
    // queue's callback.
    connect(&m_model, &HalvonModel::changed, m_refresh, &QueuedRefresh::request);
    // The step labels are still empty here, and the signal reports later changes, so the first
    // fill has to be made directly.
    refresh();
}

// Builds one row: icon, text column, done word, then the trailing widget. Title, detail and done
// word are created empty, and the returned pointers are how refresh() reaches them later. The
// pointers don't own anything; the widgets belong to the card's widget tree.
HalvonSetupSheet::StepRow HalvonSetupSheet::makeStep(const QString& name, QWidget* trailing, QWidget* card)
{
    StepRow step;
    auto* row = new QWidget;
    row->setObjectName(name);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(14, 14, 14, 14);
    line->setSpacing(12);
    step.icon = makeSymbol(QStringLiteral("circle"), 20, secondaryColor(), QStringLiteral("icon"));
    step.icon->setFixedWidth(28);
    // Top alignment keeps the icon beside the title when the detail wraps to several lines.
    step.icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    line->addWidget(step.icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    step.title = makeLabel(QString(), styleFont(TextStyle::headline), QStringLiteral("title"));
    step.title->setWordWrap(true);
    step.detail = makeLabel(QString(), styleFont(TextStyle::footnote), QStringLiteral("detail"));
    step.detail->setWordWrap(true);
    setTextColor(step.detail, secondaryColor());
    texts->addWidget(step.title);
    texts->addWidget(step.detail);
    step.texts = texts;
    // With stretch 1 the texts take the spare width, which pushes the done word and the trailing
    // widget to the right edge.
    line->addLayout(texts, 1);
    line->addSpacing(8);
    step.done = makeLabel(QString(), styleFont(TextStyle::callout), QStringLiteral("doneWord"));
    setTextColor(step.done, secondaryColor());
    line->addWidget(step.done, 0, Qt::AlignTop);
    line->addWidget(trailing, 0, Qt::AlignTop);
    // The cast is unchecked, so callers must pass a real Card although the parameter is a plain
    // QWidget.
    static_cast<Card*>(card)->content()->addWidget(row);
    return step;
}

// Changes one field in a copy of the settings and hands the whole copy back, so the other settings
// keep their values. The trust step then counts as complete with the word "Skipped", and the next
// refresh() notices the changed setting and may close the sheet.
void HalvonSetupSheet::skipHTTPSFiltering()
{
    HalvonSettings copy = m_model.halvon();
    copy.httpsFiltering = false;
    m_model.setHalvon(std::move(copy));
}

// Uses the same condition as SetupPresentation::setupComplete(). For example, capturing with an
// untrusted certificate closes the sheet if HTTPS filtering is off and leaves it open if it is on.
void HalvonSetupSheet::finishSetupIfComplete()
{
    if (!m_model.isCapturing())
        return;
    if (!m_model.certificateTrusted() && m_model.halvon().httpsFiltering)
        return;
    m_model.setShowingSetup(false);
}

void HalvonSetupSheet::refresh()
{
    // A change of the HTTPS setting while the sheet is shown may close it.
    if (m_model.halvon().httpsFiltering != m_httpsFiltering) {
        // The new value is stored before the sheet may be closed, so a refresh() reached from that
        // call would find no difference and not try to close it again.
        m_httpsFiltering = m_model.halvon().httpsFiltering;
        finishSetupIfComplete();
    }
    // The inputs are read after the possible close, and the widgets are updated in either case.
    const SetupPresentation p = SetupPresentation::of(inputsOf(m_model));
    auto show = [](StepRow& row, const SetupPresentation::Step& step) {
        // An invalid colour from the presentation means "no colour of its own"; the icon is then
        // drawn in the secondary colour at half opacity.
        setSymbol(row.icon, step.icon, 20, step.iconColor.isValid() ? step.iconColor : withOpacity(secondaryColor(), 0.5));
        row.title->setText(step.title);
        row.detail->setText(step.detail);
        row.done->setText(step.doneWord);
        // The presentation supplies a done word even for an open step, so visibility is what keeps
        // "Done" or "Skipped" from showing too early.
        row.done->setVisible(step.complete);
    };
    show(m_route, p.route);
    show(m_trust, p.trust);
    m_tryAgain->setVisible(p.showsTryAgain);
    m_tryAgain->setEnabled(p.tryAgainEnabled);
    m_transparentCapture->setVisible(p.showsTransparentCapture);
    // The button is disabled while the network extension is busy, so a second request can't be
    // started by clicking again.
    m_transparentCapture->setEnabled(!m_model.networkExtension().isBusy());
    m_trustActions->setVisible(!p.trust.complete);
    m_trustButton->setEnabled(p.trustEnabled);
    // Wrapped texts need the height their lines take at the sheet's width.
    if (const int height = layout()->totalHeightForWidth(width()); height > 0)
        setMinimumHeight(height);
}

} // namespace ovelix
