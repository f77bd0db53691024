/*
 * Builds the general settings page and keeps it in step with the model, the update controller and
 * the engine. The constructor creates the widgets and connects them; refresh() then fills them in,
 * and runs again on request when the update controller signals a change. Work outside the model,
 * namely the login item and the file dialogs, goes through the Services passed in, whose members
 * may be null. Text that depends on state comes from small functions that take that state as
 * arguments, so they need no widgets. File dialogs and the backup import answer through callbacks,
 * which check that their target still exists before using it.
 */
#include "app/ui/settings/HalvonSettingsView.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/TextStyle.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/settings/HalvonBackupFile.h"
#include "app/ui/settings/NetworkExtensionRow.h"
#include "app/ui/settings/SettingsForm.h"
#include "platform/bundle/Bundle.h"
#include "platform/filepanels/linux/FileDialogPanels.h"
#include "platform/loginitem/linux/XdgAutostartLoginItem.h"

#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <cmath>

namespace ovelix {

namespace {

using WallClock = std::chrono::system_clock;

// Meant for values that come from outside the translated texts: plain format keeps a QLabel from
// treating them as markup. The label has no parent yet, so the caller has to place it in a row.
QLabel* plainValue(const QString& objectName)
{
    auto* label = new QLabel;
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// Supplies the services for normal running. A Services filled in differently, or left partly
// empty, works too: the page tests the login item and the panels before using them, and
// versionText() copes with a missing version.
HalvonSettingsView::Services HalvonSettingsView::Services::system()
{
    Services services;
    services.loginItem = std::make_shared<XdgAutostartLoginItem>(XdgAutostartLoginItem::forThisProgram());
    services.panels = std::make_shared<FileDialogPanels>();
    services.shortVersion = Bundle::main().value("CFBundleShortVersionString");
    return services;
}

// Takes the services by value and moves them into the page, so the body reads m_services and not
// the emptied parameter. refresh() must come last, once the widgets exist.
HalvonSettingsView::HalvonSettingsView(HalvonModel& model, Services services, QWidget* parent)
    : SettingsPage(model, QStringLiteral("HalvonSettingsView"), parent), m_services(std::move(services))
{
    // The service's status is read here and again after a failed change. In between, refresh()
    // shows this remembered value and does not ask the service.
    m_launchAtLogin = m_services.loginItem && m_services.loginItem->status() == LoginItemService::Status::enabled;
    SettingsForm* f = form();
    UpdateController& updates = model.updates();

    FormSection* general = f->addSection(QStringLiteral("generalSection"), tr("General"));
    m_login = makeSwitch(tr("Open Ovelix at login"), QStringLiteral("launchAtLogin"));
    // Set before the handler is connected. The other way round, showing an enabled login item
    // would already call setLaunchAtLogin() and register it again.
    m_login->setChecked(m_launchAtLogin);
    general->addRow(m_login);
    connect(m_login, &QCheckBox::toggled, this, [this](bool on) { setLaunchAtLogin(on); });

    FormSection* sync = f->addSection(
        QStringLiteral("syncSection"), tr("Sync"),
        tr("Your protection level, allowlist, your rules and Extra Blocking follow you to your other computers that "
           "share the Ovelix sync folder through a file-sync tool. Turning it on here adds this computer's "
           "allowlist and rules to theirs."));
    m_sync = makeSwitch(tr("Sync through a shared folder"), QStringLiteral("syncEnabled"));
    sync->addRow(m_sync);
    connect(m_sync, &QCheckBox::toggled, this, [this](bool on) { this->model().setSyncEnabled(on); });

    FormSection* capture = f->addSection(QStringLiteral("captureSection"), tr("Traffic Capture"),
                                         tr("Ovelix normally receives this computer's traffic through the desktop's "
                                            "proxy settings. Either way it starts and stops with the protection "
                                            "switch."));
    m_extensionRow = new NetworkExtensionRow(model);
    capture->addRow(m_extensionRow);

    m_updates = f->addSection(QStringLiteral("updatesSection"), tr("App Updates"));
    m_notConfigured = makeLabel(tr("This build has no update feed configured, so it will not update itself."),
                                styleFont(TextStyle::callout), QStringLiteral("notConfigured"));
    m_notConfigured->setWordWrap(true);
    setTextColor(m_notConfigured, secondaryColor());
    m_updates->addRow(m_notConfigured);
    // The version, the button and the two switches share one container, so refresh() can show
    // either them or the note above with a single call each.
    m_updateRows = new QWidget;
    m_updateRows->setObjectName(QStringLiteral("updateRows"));
    {
        auto* rows = new QVBoxLayout(m_updateRows);
        rows->setContentsMargins(0, 0, 0, 0);
        m_installedVersion = plainValue(QStringLiteral("installedVersion"));
        rows->addWidget(makeLabelledValue(tr("Installed version"), m_installedVersion, QStringLiteral("installedRow")));
        auto* updateRow = new QHBoxLayout;
        auto* lines = new QVBoxLayout;
        lines->setSpacing(2);
        m_updateTitle = makeLabel(QString(), styleFont(TextStyle::body), QStringLiteral("updateTitle"));
        m_updateSubtitle = makeLabel(QString(), styleFont(TextStyle::caption), QStringLiteral("updateSubtitle"));
        setTextColor(m_updateSubtitle, secondaryColor());
        lines->addWidget(m_updateTitle);
        lines->addWidget(m_updateSubtitle);
        updateRow->addLayout(lines, 1);
        m_updateButton = new QPushButton;
        m_updateButton->setObjectName(QStringLiteral("updateButton"));
        updateRow->addWidget(m_updateButton);
        rows->addLayout(updateRow);
        m_checkAutomatically = makeSwitch(tr("Check for updates automatically"), QStringLiteral("checksAutomatically"));
        m_downloadAutomatically =
            makeSwitch(tr("Download and install updates automatically"), QStringLiteral("downloadsAutomatically"));
        rows->addWidget(m_checkAutomatically);
        rows->addWidget(m_downloadAutomatically);
    }
    m_updates->addRow(m_updateRows);
    // Decides at the click, by the same test that updateRow() makes first: with a downloaded
    // version the button installs it, and in both other cases it starts a check.
    connect(m_updateButton, &QPushButton::clicked, this, [this] {
        UpdateController& u = this->model().updates();
        if (u.readyVersion())
            u.installOrCheck();
        else
            u.checkForUpdates();
    });
    connect(m_checkAutomatically, &QCheckBox::toggled, this,
            [this](bool on) { this->model().updates().setChecksAutomatically(on); });
    connect(m_downloadAutomatically, &QCheckBox::toggled, this,
            [this](bool on) { this->model().updates().setDownloadsAutomatically(on); });
    // The braced list works only while the signals have the same type, so one with other
    // parameters needs its own connect. Passing this as context ends the connections when the page
    // is destroyed, even if the controller lives on.
    for (auto signal : {&UpdateController::availableVersionChanged, &UpdateController::lastCheckFoundNothingChanged,
                        &UpdateController::readyVersionChanged, &UpdateController::lastCheckedChanged,
                        &UpdateController::checksAutomaticallyChanged,
                        &UpdateController::downloadsAutomaticallyChanged})
        connect(&updates, signal, this, [this] { requestRefresh(); });

    FormSection* filters = f->addSection(QStringLiteral("filterUpdatesSection"), tr("Filter Updates"));
    auto* intervalRow = new QWidget;
    auto* intervalLayout = new QHBoxLayout(intervalRow);
    intervalLayout->setContentsMargins(0, 0, 0, 0);
    intervalLayout->addWidget(new QLabel(tr("Check for updates"), intervalRow));
    intervalLayout->addStretch(1);
    m_interval = new QComboBox(intervalRow);
    m_interval->setObjectName(QStringLiteral("autoUpdateHours"));
    // The item order is that of intervalChoices(), which the handler below and refresh() rely on
    // when they use an index.
    for (const auto& [label, hours] : intervalChoices())
        m_interval->addItem(label, QVariant::fromValue<qint64>(hours));
    intervalLayout->addWidget(m_interval);
    filters->addRow(intervalRow);
    // Runs for a choice by the user and not for the index refresh() sets. Picking index 2,
    // "Daily", stores 24.
    connect(m_interval, &QComboBox::activated, this, [this](int index) {
        const std::int64_t hours = intervalChoices()[std::size_t(index)].second;
        this->model().editSettings([hours](AppSettings& s) { s.autoUpdateHours = hours; });
    });

    FormSection* advanced = f->addSection(QStringLiteral("advancedSection"), tr("Advanced"),
                                          tr("Point a single browser or device at this address if you would rather "
                                             "not filter the whole computer."));
    m_proxyAddress = plainValue(QStringLiteral("proxyAddress"));
    m_pacURL = plainValue(QStringLiteral("pacURL"));
    // Lets the user select the address and copy it into another program's settings.
    m_pacURL->setTextInteractionFlags(Qt::TextSelectableByMouse);
    advanced->addRow(makeLabelledValue(tr("Proxy address"), m_proxyAddress, QStringLiteral("proxyAddressRow")));
    advanced->addRow(makeLabelledValue(tr("Auto-config file"), m_pacURL, QStringLiteral("pacURLRow")));

    FormSection* backup = f->addSection(QStringLiteral("backupSection"), tr("Backup"));
    auto* buttons = new QWidget;
    auto* buttonsLayout = new QHBoxLayout(buttons);
    buttonsLayout->setContentsMargins(0, 0, 0, 0);
    auto* exportButton = new QPushButton(tr("Export Settings…"), buttons);
    exportButton->setObjectName(QStringLiteral("exportSettings"));
    auto* importButton = new QPushButton(tr("Import Settings…"), buttons);
    importButton->setObjectName(QStringLiteral("importSettings"));
    buttonsLayout->addWidget(exportButton);
    buttonsLayout->addWidget(importButton);
    buttonsLayout->addStretch(1);
    backup->addRow(buttons);
    connect(exportButton, &QPushButton::clicked, this, [this] { exportSettings(); });
    connect(importButton, &QPushButton::clicked, this, [this] { importSettings(); });

    FormSection* privacy = f->addSection(QStringLiteral("privacySection"), tr("Privacy"));
    auto* note = makeLabel(tr("Ovelix has no account and no server. Filtering happens on this computer; the filtering "
                              "log stays in memory and is cleared when Ovelix quits."),
                           styleFont(TextStyle::callout), QStringLiteral("privacyNote"));
    note->setWordWrap(true);
    setTextColor(note, secondaryColor());
    privacy->addRow(note);

    FormSection* about = f->addSection(QStringLiteral("aboutSection"), tr("About"));
    m_version = plainValue(QStringLiteral("version"));
    m_engine = plainValue(QStringLiteral("engineVersion"));
    about->addRow(makeLabelledValue(tr("Version"), m_version, QStringLiteral("versionRow")));
    about->addRow(makeLabelledValue(tr("Engine"), m_engine, QStringLiteral("engineRow")));
    f->addStretch();
    refresh();
}

// The value is JSON and may have any type. Asking for a string from another type would throw, so
// the type is tested first, and a missing value or a number shows as a dash.
QString HalvonSettingsView::versionText(const std::optional<nlohmann::json>& shortVersion)
{
    if (shortVersion && shortVersion->is_string())
        return QString::fromStdString(shortVersion->get<std::string>());
    return QStringLiteral("–");
}

QString HalvonSettingsView::engineText(const EngineState* state)
{
    return state ? state->version : tr("not running");
}

// Picks the unit by the size of the gap and lets ICU word it for the locale. For a time 90 seconds
// ago the gap passes the 60 limit but not 3600, so the unit is minutes; 90 / 60 rounds down to 1,
// and the offset becomes -1, "1 minute ago" in English.
QString HalvonSettingsView::relativeTime(WallClock::time_point then, WallClock::time_point now, const QLocale& locale)
{
    const double seconds = std::chrono::duration<double>(now - then).count();
    const double magnitude = std::fabs(seconds);
    struct Step {
        double limit;
        double size;
        URelativeDateTimeUnit unit;
    };
    // Limits are exclusive and must rise, since the first one above the gap wins; the infinite
    // last limit makes sure one does. Months count as 30 days and years as 365, so 29 days reads
    // as 4 weeks, 30 days as 1 month and 364 days as 12 months.
    static const Step steps[] = {
        {60, 1, UDAT_REL_UNIT_SECOND},           {3600, 60, UDAT_REL_UNIT_MINUTE},
        {86400, 3600, UDAT_REL_UNIT_HOUR},       {7 * 86400, 86400, UDAT_REL_UNIT_DAY},
        {30 * 86400, 7 * 86400, UDAT_REL_UNIT_WEEK}, {365 * 86400, 30 * 86400, UDAT_REL_UNIT_MONTH},
        {INFINITY, 365 * 86400, UDAT_REL_UNIT_YEAR},
    };
    const Step* step = &steps[0];
    for (const Step& s : steps) {
        step = &s;
        if (magnitude < s.limit)
            break;
    }
    // Rounds down, so a unit counts only once it is complete: 119 seconds is still 1 minute.
    double count = std::floor(magnitude / step->size);
    // ICU takes negative offsets as past. A time before now gives positive seconds, hence the
    // change of sign; a time after now keeps a positive count.
    const double offset = seconds >= 0 ? -count : count;
    // ICU reports errors through this variable, which must start out as success. The null number
    // format makes the formatter use the locale's own.
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale(locale.name().toUtf8().constData()), nullptr,
                                             UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
    icu::UnicodeString out;
    // This form of format() prefers a word where the language has one, so an offset of -1 day
    // becomes "yesterday" and not "1 day ago".
    if (U_SUCCESS(status))
        formatter.format(offset, step->unit, out, status);
    // Covers a failure in creating the formatter as well as in formatting, and falls back to the
    // date and time in the locale's short form.
    if (U_FAILURE(status))
        return locale.toString(QDateTime::fromSecsSinceEpoch(WallClock::to_time_t(then)), QLocale::ShortFormat);
    std::string utf8;
    out.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

// The order of the tests sets the priority: a version that is ready wins over one that is merely
// available, so the user is offered the restart and not another download. The clock reading and
// the locale are arguments, which makes the text depend on nothing but the input.
HalvonSettingsView::UpdateRow HalvonSettingsView::updateRow(const UpdateController& updates, WallClock::time_point now,
                                                            const QLocale& locale)
{
    if (const auto& ready = updates.readyVersion())
        return {tr("Ovelix ") + *ready + tr(" is downloaded and ready"),
                tr("Ovelix restarts in a few seconds and protection carries on."), tr("Restart to Update"), true, true};
    if (const auto& available = updates.availableVersion())
        return {tr("Ovelix ") + *available + tr(" is available"), std::nullopt, tr("Download and Install…"), true,
                false};
    // Claims to be up to date only if the last check found nothing; otherwise the title stays
    // neutral, for instance before any check has been made.
    UpdateRow row{updates.lastCheckFoundNothing() ? tr("Ovelix is up to date") : tr("Updates"), std::nullopt,
                  tr("Check Now"), false, false};
    // The subtitle stays empty until a check has been recorded. One made 3 hours and 20 minutes
    // ago is 12000 seconds back, and 12000 / 3600 rounds down to 3 hours.
    if (const auto& checked = updates.lastChecked())
        row.subtitle = tr("Last checked ") + relativeTime(*checked, now, locale);
    return row;
}

// Built once, on the first call, so the labels keep the language of that moment and the returned
// reference stays valid. The numbers are hours: weekly is 7 * 24 = 168.
const std::vector<std::pair<QString, std::int64_t>>& HalvonSettingsView::intervalChoices()
{
    static const std::vector<std::pair<QString, std::int64_t>> choices{{tr("Every 6 hours"), 6},
                                                                       {tr("Every 12 hours"), 12},
                                                                       {tr("Daily"), 24},
                                                                       {tr("Every 2 days"), 48},
                                                                       {tr("Weekly"), 168}};
    return choices;
}

// Remembers the wanted state, asks the service for it and, if that fails, reports the error and
// moves the switch to what the service really says. Without a login item only the remembered state
// changes.
void HalvonSettingsView::setLaunchAtLogin(bool on)
{
    // Must be set before the service is called, because the comparison after a failure is against
    // the state just asked for.
    m_launchAtLogin = on;
    if (!m_services.loginItem)
        return;
    LoginItemService& service = *m_services.loginItem;
    const auto failure = on ? service.registerItem() : service.unregisterItem();
    if (!failure)
        return;
    model().setAlert(*failure);
    // A failure need not mean the state is wrong, so the service is asked. If switching on fails
    // and the item is still disabled, false differs from the remembered true and the switch goes
    // back. The resulting second run remembers false; should that fail too with the item still
    // disabled, the values agree and it ends there.
    const bool enabled = service.status() == LoginItemService::Status::enabled;
    if (enabled != m_launchAtLogin)
        m_login->setChecked(enabled); // runs this again with the real status, as the switch's handler does
}

// Returns once the dialog has been requested; the saving happens in the callback. Without panels
// the button does nothing.
void HalvonSettingsView::exportSettings()
{
    if (!m_services.panels)
        return;
    QPointer<HalvonSettingsView> self(this);
    m_services.panels->chooseSaveFile(this, QString::fromLatin1(HalvonBackupFile::kFileName),
                                      QString::fromLatin1(HalvonBackupFile::kFilter),
                                      [self](std::optional<QString> path) {
                                          // The page may have been destroyed while the dialog was
                                          // open, in which case the guarded pointer is null. No
                                          // path means the user cancelled, which is not an error
                                          // and raises no alert.
                                          if (!self || !path)
                                              return;
                                          // The backup is taken after the file has been chosen, so
                                          // it holds the settings as they are at that moment and
                                          // not as they were when the dialog opened.
                                          const auto data = self->model().exportBackup();
                                          // A backup the user believes saved must be there.
                                          if (!data || !HalvonBackupFile{*data}.write(*path))
                                              self->model().setAlert(tr("The settings could not be saved."));
                                      });
}

// Asks for a file and leaves the rest to importFile(), including the cancelled case, which arrives
// there as an empty path.
void HalvonSettingsView::importSettings()
{
    if (!m_services.panels)
        return;
    QPointer<HalvonSettingsView> self(this);
    m_services.panels->chooseOpenFile(this, QString::fromLatin1(HalvonBackupFile::kFilter),
                                      [self](std::optional<QString> path) {
                                          if (self)
                                              self->importFile(path);
                                      });
}

// Can fail at two points, when the file is read and when its contents are decoded, and shows the
// same message for both. Success brings no message from here.
void HalvonSettingsView::importFile(const std::optional<QString>& path)
{
    if (!path)
        return; // cancelled: nothing to say
    const auto file = HalvonBackupFile::read(*path);
    if (!file) {
        model().setAlert(tr("That file is not an Ovelix settings backup."));
        return;
    }
    // Decoded away from the main thread: a backup with a large rule set is
    // megabytes of JSON. Text that is not UTF-8 is refused there too.
    QPointer<HalvonModel> model(&this->model());
    // The answer may come after the page has closed, so the callback holds a guarded pointer to
    // the model and nothing of the page. An alert can then still be shown as long as the model
    // exists.
    model->importBackupInBackground(file->data, [model](bool imported) {
        if (model && !imported)
            model->setAlert(tr("That file is not an Ovelix settings backup."));
    });
}

// Overwrites what the widgets show with current values and stores nothing itself. Apart from the
// login state and the app's version, which the page holds, the values are read afresh from the
// model on each call.
void HalvonSettingsView::refresh()
{
    HalvonModel& m = model();
    UpdateController& updates = m.updates();
    setChecked(m_login, m_launchAtLogin);
    setChecked(m_sync, m.syncEnabled());

    // Exactly one of the note and the update rows is visible. The section's footer describes how
    // updates install, so it is emptied along with the rows.
    m_notConfigured->setVisible(!updates.isConfigured());
    m_updateRows->setVisible(updates.isConfigured());
    m_updates->setFooter(updates.isConfigured()
                             ? tr("Updates download inside Ovelix, are checked against Ovelix's signing key, and install "
                                  "with a quick restart. Your settings and filters stay as they are.")
                             : QString());
    m_installedVersion->setText(updates.currentVersion());
    // The "Last checked" wording is worked out here, so it ages only when refresh() runs again.
    const UpdateRow row = updateRow(updates, m.clock().now());
    m_updateTitle->setText(row.title);
    // Hides the label when there is no subtitle, so it takes up no line in the layout.
    m_updateSubtitle->setVisible(row.subtitle.has_value());
    m_updateSubtitle->setText(row.subtitle.value_or(QString()));
    m_updateButton->setText(row.button);
    m_updateButton->setDefault(row.prominent);
    setChecked(m_checkAutomatically, updates.checksAutomatically());
    setChecked(m_downloadAutomatically, updates.downloadsAutomatically());
    // Automatic downloads depend on automatic checks, so the switch is greyed out without them. It
    // still shows its stored value, which is not cleared.
    m_downloadAutomatically->setEnabled(updates.checksAutomatically());

    {
        // Keeps the combo box from signalling the change of index; the braces end the blocking
        // right after it.
        const QSignalBlocker block(m_interval);
        // Stays -1, no selection, if the stored hours match no choice: 48 selects index 3, while 5
        // selects nothing and remains stored until the user picks an item.
        int index = -1;
        const auto& choices = intervalChoices();
        for (std::size_t i = 0; i < choices.size(); ++i) {
            if (choices[i].second == m.settings().autoUpdateHours)
                index = int(i);
        }
        m_interval->setCurrentIndex(index);
    }
    m_proxyAddress->setText(QStringLiteral("127.0.0.1:") + QString::number(m.halvon().proxyPort));
    m_pacURL->setText(m.pacURL());
    m_version->setText(versionText(m_services.shortVersion));
    // The engine's state is null while there is none to report, and engineText() turns that into
    // "not running".
    m_engine->setText(engineText(m.engine().state()));
}

} // namespace ovelix
