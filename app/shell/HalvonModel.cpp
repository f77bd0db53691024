/*
 * Holds the two settings records and keeps the disk, the engine, traffic capture and sync in step
 * with them. An edit replaces a record, saves it through the worker and schedules a configuration
 * push; changed AppSettings also go to sync. start() brings up sync and the engine, then runs a
 * poll cycle that reschedules itself and reads engine state, certificate trust and proxy state
 * back into members. The status is not stored but computed from those members and the controllers.
 * shutdown() ends the cycle, stops the engine and takes back an active system proxy.
 */
#include "app/shell/HalvonModel.h"

#include "app/shell/HalvonModelEdits.h"
#include "core/Text.h"

#include <QPointer>
#include <QStringDecoder>
#include <QThreadPool>

#include <memory>
#include <utility>

namespace ovelix {

namespace Edits = HalvonModelEdits;

namespace {

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// Stands in when no updater was given; the controller is then inert and
// never asks it for anything.
class NoUpdater final : public UpdaterFramework {
public:
    std::unique_ptr<StandardUpdaterController> createStandardUpdaterController(
        bool, std::shared_ptr<UpdaterDelegateInterface>, std::shared_ptr<UpdaterDelegateInterface>) override
    {
        return nullptr;
    }
};

NoUpdater& noUpdater()
{
    // The update controller is given a reference to this object, so it is static and lives until
    // the program ends.
    static NoUpdater none;
    return none;
}

// The information without its update feed: the version still shows, while
// nothing asks for an updater that is not there.
UpdateController::InfoLookup withoutFeed(UpdateController::InfoLookup info)
{
    // An empty lookup must stay empty: wrapped, it would look callable and then throw when asked
    // for a key other than the two held back.
    if (!info)
        return info;
    return [info = std::move(info)](std::string_view key) -> std::optional<nlohmann::json> {
        if (key == UpdateController::kFeedURLKey || key == UpdateController::kPublicKeyKey)
            return std::nullopt;
        return info(key);
    };
}

std::optional<std::string> toStd(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    return text->toStdString();
}

} // namespace

// Some initializers read members filled by others: m_updates uses m_updater, and m_store uses
// m_directory, because the parts themselves have been moved from. The class must declare those
// members in that order. The clock and the updater have fallbacks, while the engine, the extension
// and the scheduler are dereferenced here and must be given.
HalvonModel::HalvonModel(Parts parts, QObject* parent)
    : QObject(parent),
      m_engine(std::move(parts.engine)),
      m_updater(std::move(parts.updater)),
      m_updates(std::make_unique<UpdateController>(m_updater ? parts.updateInfo : withoutFeed(parts.updateInfo),
                                                   m_updater ? *m_updater : noUpdater(),
                                                   parts.clock ? *parts.clock : SystemClock::shared())),
      m_capture(std::move(parts.capture)),
      m_extension(std::move(parts.networkExtension)),
      m_sync(std::move(parts.sync)),
      m_wifi(std::move(parts.wifi)),
      m_clock(parts.clock ? parts.clock : &SystemClock::shared()),
      m_scheduler(parts.scheduler),
      m_directory(std::move(parts.directory)),
      m_languages(std::move(parts.preferredLanguages)),
      m_timeZone(parts.timeZone),
      m_store(m_directory, std::move(parts.writer)),
      m_worker(parts.workOnAThreadOfItsOwn)
{
    const AppSettings loaded = m_store.loadSettings();
    m_settings = normalizedSettings(loaded);
    // Written back only when normalizing changed something, so an ordinary launch does not rewrite
    // the file. The save is called directly because settingsDidChange() would also schedule a
    // push, and m_push does not exist yet.
    if (!(m_settings == loaded))
        saveSettingsFile();
    m_halvon = HalvonSettings::load(m_directory);

    m_push = std::make_unique<HalvonModelPush>(*m_scheduler, *m_engine, [this] { return engineConfigBuilder(); },
                                               &m_worker);

    // Status, capture and the protection switches follow the controllers.
    QPointer<HalvonModel> self(this);
    m_engine->setOnChange([self] {
        if (!self)
            return;
        self->engineChanged();
        emit self->changed();
    });
    m_extension->setOnChange([self] {
        if (!self)
            return;
        // Finishes a switch to the extension that was asked for before it was installed.
        // useTransparentCapture() clears the flag before it connects, so the changes that
        // connecting reports do not start the switch again.
        if (self->m_captureWhenInstalled
            && self->m_extension->installation() == ExtensionControl::Installation::installed)
            self->useTransparentCapture();
        emit self->changed();
    });
}

HalvonModel::~HalvonModel()
{
    if (m_loopTask)
        m_scheduler->cancel(m_loopTask);
    // The push was built on references to the scheduler, the engine and the worker, so it goes
    // while all three still exist, whatever order the members are declared in.
    m_push.reset();
}

template <typename T>
void HalvonModel::assign(T& field, T value)
{
    // An unchanged value sends no signal, so a poll cycle that finds everything as before stays
    // silent. On a change the field is set first, and slots of changed() read the new value.
    if (field == value)
        return;
    field = std::move(value);
    emit changed();
}

// ---- settings and their observers ---------------------------------------

void HalvonModel::setSettings(AppSettings value)
{
    // An equal value, such as a sync merge that brought nothing new, ends here without a signal, a
    // save or a push.
    if (value == m_settings)
        return;
    // Moved, not copied: a large rule set is megabytes.
    const AppSettings previous = std::exchange(m_settings, std::move(value));
    emit changed();
    settingsDidChange(previous);
}

void HalvonModel::settingsDidChange(const AppSettings& previous)
{
    // Compared again because editSettings() calls this after every edit, including one that left
    // the record as it was.
    if (m_settings == previous)
        return;
    saveSettingsFile();
    schedulePush(false);
    m_sync->push(settingsSnapshot());
}

void HalvonModel::editSettings(const std::function<void(AppSettings&)>& edit)
{
    // The edit works in place, so the old record is copied first for settingsDidChange() to
    // compare with. changed() is sent even when the edit altered nothing, unlike in setSettings().
    const AppSettings previous = m_settings;
    edit(m_settings);
    emit changed();
    settingsDidChange(previous);
}

void HalvonModel::setHalvon(HalvonSettings value)
{
    // Worked out before the move, after which value no longer holds the record.
    const bool differs = !(value == m_halvon);
    storeHalvon(std::move(value));
    if (differs)
        emit changed();
}

// Saves and pushes a changed record but sends no signal; the callers decide on that. Unlike
// AppSettings, this record is not handed to sync.
void HalvonModel::storeHalvon(HalvonSettings value)
{
    const HalvonSettings previous = std::exchange(m_halvon, std::move(value));
    if (m_halvon == previous)
        return;
    saveHalvonSettings();
    schedulePush(false);
}

void HalvonModel::editHalvon(const std::function<void(HalvonSettings&)>& edit)
{
    // Edited as a copy, so that storeHalvon() still finds the old record in m_halvon and can tell
    // whether anything changed.
    HalvonSettings copy = m_halvon;
    edit(copy);
    storeHalvon(std::move(copy));
    emit changed();
}

void HalvonModel::saveSettingsFile()
{
    // The job holds its own store and a shared constant snapshot, so it writes the settings as
    // they are now, even if they change before it runs.
    saveFile(Store::kSettingsFile, m_settingsUnsaved,
             [store = m_store, settings = settingsSnapshot()](std::string* reason) {
                 return store.saveSettings(*settings, reason);
             });
}

void HalvonModel::saveHalvonSettings()
{
    // A record that does not encode is not written (there is nothing to retry).
    auto bytes = m_halvon.encode();
    if (!bytes)
        return;
    // Encoding is already done here, and the worker only writes bytes. They sit behind a shared
    // pointer so that copies of the job do not copy them.
    saveFile(std::string(HalvonSettings::kFileName), m_halvonUnsaved,
             [store = m_store, bytes = std::make_shared<const std::string>(std::move(*bytes))](std::string* reason) {
                 return store.saveBytes(std::string(HalvonSettings::kFileName), *bytes, reason);
             });
}

// Runs write on the worker under the file's name, the same key that pending() is asked for
// elsewhere. The job and its completion share `failure`: the first fills it, the second reads it.
// `unsaved` is kept by reference until the completion runs, so it must be a member and not a
// local.
void HalvonModel::saveFile(const std::string& file, bool& unsaved, std::function<bool(std::string*)> write)
{
    // The worker is given copies: the model goes on changing its records meanwhile.
    auto failure = std::make_shared<std::optional<std::string>>();
    m_worker.run(
        file,
        [write = std::move(write), failure] {
            std::string reason;
            // The reason is stored only on failure, so an empty optional means that the file was
            // written.
            if (!write(&reason))
                *failure = std::move(reason);
        },
        [this, &unsaved, failure] {
            // The flag is set before saved() is called, because saved() reads both flags to decide
            // whether everything is on disk.
            unsaved = failure->has_value();
            saved(*failure);
        });
}

// A change of settings makes a new snapshot and never alters the old one, so jobs that still hold
// the old one keep a consistent record.
std::shared_ptr<const AppSettings> HalvonModel::settingsSnapshot() const
{
    // The save and the configuration push of one change share one copy.
    if (!m_settingsSnapshot || !(*m_settingsSnapshot == m_settings))
        m_settingsSnapshot = std::make_shared<const AppSettings>(m_settings);
    return m_settingsSnapshot;
}

void HalvonModel::saved(const std::optional<std::string>& failure)
{
    if (failure) {
        // The settings stay in memory and are saved again each poll cycle.
        if (!std::exchange(m_saveFailureShown, true))
            setAlert(QString::fromLatin1(kSaveFailedAlert) + QString::fromStdString(*failure));
        return;
    }
    // One file written is not enough: the other may have failed or still be queued, and then
    // neither the alert flag is cleared nor sync told.
    if (m_settingsUnsaved || m_halvonUnsaved || m_worker.pending(Store::kSettingsFile)
        || m_worker.pending(std::string(HalvonSettings::kFileName)))
        return;
    m_saveFailureShown = false;
    // A change that came through sync is applied once it is on disk.
    if (m_sync)
        m_sync->settingsSaved();
}

bool HalvonModel::settingsOnDisk() const
{
    return !m_settingsUnsaved && !m_worker.pending(Store::kSettingsFile);
}

void HalvonModel::retryUnsavedSettings()
{
    // A save still under way is the newest one; its outcome decides.
    if (m_settingsUnsaved && !m_worker.pending(Store::kSettingsFile))
        saveSettingsFile();
    if (m_halvonUnsaved && !m_worker.pending(std::string(HalvonSettings::kFileName)))
        saveHalvonSettings();
}

void HalvonModel::setAlert(std::optional<QString> message)
{
    assign(m_alert, std::move(message));
}

void HalvonModel::setShowingSetup(bool showing)
{
    assign(m_showingSetup, showing);
}

void HalvonModel::setCertificateTrusted(bool trusted)
{
    assign(m_certificateTrusted, trusted);
}

// ---- derived values -------------------------------------------------------

HalvonModel::Status::Snapshot HalvonModel::snapshot() const
{
    Status::Snapshot s;
    s.phase = m_engine->phase();
    s.failureMessage = utf8(m_engine->failureMessage());
    s.protectionEnabled = m_settings.protectionEnabled;
    s.activePause = activePause();
    s.systemProxyActive = m_systemProxyActive;
    s.bypassedBy = toStd(m_bypassedBy);
    s.desktopUnswitchable = m_desktopUnswitchable;
    s.extensionConnected = m_extension->isConnected();
    s.certificateTrusted = m_certificateTrusted;
    s.httpsFiltering = m_halvon.httpsFiltering;
    return s;
}

HalvonModel::Status HalvonModel::status() const
{
    // Each query takes a fresh snapshot that measures the pause against the present time, so a
    // pause counts as over at its end, even before expirePauses() has removed it.
    return Status::of(snapshot());
}

bool HalvonModel::isCapturing() const
{
    return Status::isCapturing(snapshot());
}

bool HalvonModel::isFullyProtected() const
{
    return Status::isFullyProtected(snapshot());
}

QString HalvonModel::pacURL() const
{
    return QStringLiteral("http://127.0.0.1:%1/proxy.pac").arg(m_halvon.proxyPort);
}

std::optional<TimePoint> HalvonModel::activePause() const
{
    return EngineConfig::activePause(m_halvon, now());
}

std::vector<std::string> HalvonModel::activePausedSites() const
{
    return EngineConfig::activePausedSites(m_halvon, now());
}

bool HalvonModel::isOnTrustedNetwork() const
{
    return EngineConfig::isOnTrustedNetwork(m_halvon, toStd(m_currentNetwork));
}

std::optional<EngineConfig::DNS> HalvonModel::dnsConfiguration() const
{
    return EngineConfig::dnsConfiguration(m_halvon, toStd(m_currentNetwork));
}

QByteArray HalvonModel::makeEngineConfig() const
{
    return engineConfigBuilder()();
}

// Returns a function that holds copies of all it needs, so it can run later and away from the main
// thread. The time is fixed here too: a pause that ends one second after this call still counts as
// active in the document, however late that is built.
std::function<QByteArray()> HalvonModel::engineConfigBuilder() const
{
    return [settings = settingsSnapshot(), halvon = m_halvon, trusted = m_certificateTrusted,
            network = toStd(m_currentNetwork), at = now()] {
        return QByteArray::fromStdString(EngineConfig::make({*settings, halvon, trusted, network, at}));
    };
}

// ---- lifecycle ------------------------------------------------------------

void HalvonModel::start()
{
    if (m_started)
        return;
    m_started = true;
    setUpSync();
    // The directory, the port and the cleared stop mark are set before start(), so that the engine
    // starts with them.
    m_engine->setDataDirectory(QString::fromStdString((m_directory / "engine").string()));
    m_engine->setProxyPort(int(m_halvon.proxyPort));
    m_engine->setIntentionalStop(false);
    m_engine->start();
    schedulePush(true);
    runLoop();
}

// Runs one cycle and schedules the next only when that one has finished, so cycles do not overlap.
// m_loopTask is zeroed first because its task is the one now running and there is nothing left to
// cancel. Shutdown is checked before and after the cycle, as it may come while replies are
// awaited.
void HalvonModel::runLoop()
{
    m_loopTask = 0;
    if (m_shutDown)
        return;
    m_polling = true;
    m_pollAgain = false;
    QPointer<HalvonModel> self(this);
    poll([self] {
        if (!self)
            return;
        self->m_polling = false;
        if (self->m_shutDown)
            return;
        const auto wait = self->m_pollAgain ? std::chrono::milliseconds(0) : kPollInterval;
        self->m_loopTask = self->m_scheduler->schedule(wait, [self] {
            if (self)
                self->runLoop();
        });
    });
}

void HalvonModel::engineChanged()
{
    const Status::EnginePhase phase = m_engine->phase();
    // Only the step into running counts, for example from starting. The state change caused by a
    // cycle's own reply arrives with the phase already running; if that counted too, each cycle
    // would call for another at once.
    const bool becameReady = phase == Status::EnginePhase::running && m_lastPhase != Status::EnginePhase::running;
    m_lastPhase = phase;
    if (becameReady)
        pollSoon();
}

void HalvonModel::pollSoon()
{
    if (!m_started || m_shutDown)
        return;
    // A cycle under way may have read the engine before it was ready: the
    // next one follows it at once.
    if (m_polling) {
        m_pollAgain = true;
        return;
    }
    // The waiting task is replaced, not joined, so that only one chain of cycles exists.
    if (m_loopTask)
        m_scheduler->cancel(m_loopTask);
    QPointer<HalvonModel> self(this);
    // Posted, so the controller finishes its own change first.
    m_loopTask = m_scheduler->schedule(std::chrono::milliseconds(0), [self] {
        if (self)
            self->runLoop();
    });
}

void HalvonModel::shutdown()
{
    // Set before the engine is stopped, so that a phase change reported meanwhile cannot start
    // another cycle through pollSoon().
    m_shutDown = true;
    if (m_loopTask) {
        m_scheduler->cancel(m_loopTask);
        m_loopTask = 0;
    }
    // Decided before stop(), which may change the phase that is tested here.
    const bool restore = m_systemProxyActive && m_engine->phase() == Status::EnginePhase::running;
    // Asked to stop first, the engine ends while the proxy setting is put
    // back, rather than after it.
    m_engine->stop();
    if (restore)
        (void)m_capture->disable(pacURL());
}

void HalvonModel::schedulePush(bool immediate)
{
    m_push->schedule(immediate);
}

// ---- poll cycle -----------------------------------------------------------

void HalvonModel::poll(std::function<void()> done)
{
    pollStep(1, std::move(done));
}

// Runs the cycle as a chain of steps joined by callbacks. The numbers are labels, not a count: 1,
// 2, 3, 5, 7, 11, and then 13, which falls to the default and calls done. Each path must go on
// exactly once, by its continuation or by a direct call. Since done is what schedules the next
// cycle, a path that drops it ends polling.
void HalvonModel::pollStep(int step, std::function<void()> done)
{
    QPointer<HalvonModel> self(this);
    auto next = [self, step, done](int to) {
        // Mutable, so that done can be moved out of it; a continuation is therefore good for one
        // call.
        return [self, to, done]() mutable {
            if (self)
                self->pollStep(to, std::move(done));
        };
    };
    switch (step) {
    case 1: {
        auto cont = next(2);
        m_engine->request("GET", QStringLiteral("/state"), std::nullopt,
                          [self, cont](std::optional<QByteArray> reply) mutable {
                              if (!self)
                                  return;
                              // A missing reply is passed on as well, and the cycle goes on to the
                              // next step either way.
                              self->m_engine->apply(reply);
                              cont();
                          });
        return;
    }
    case 2:
        // Without a state there is no certificate path to check, so the trust check is skipped.
        if (m_engine->hasState()) {
            auto cont = next(3);
            // The check runs away from the main thread; a trust operation
            // that ran meanwhile has the newer answer and keeps it.
            const std::uint64_t generation = m_trustGeneration;
            m_capture->checkCertificateTrust(m_engine->certificatePath(), [self, cont, generation](bool trusted) mutable {
                if (!self)
                    return;
                // If the check began at generation 4 and trustCertificate() has since made it 5,
                // the answer is dropped. The chain still continues below.
                if (generation == self->m_trustGeneration) {
                    if (trusted != self->m_certificateTrusted) {
                        self->setCertificateTrusted(trusted);
                        self->schedulePush(true);
                    }
                    self->assign(self->m_certificateChecked, true);
                }
                cont();
            });
            return;
        }
        return pollStep(3, std::move(done));
    case 3: {
        auto cont = next(5);
        // The probe is given the address as a value and touches nothing here.
        m_capture->probe(pacURL(), [self, cont](CaptureControl::ProxyProbe probe) mutable {
            if (!self)
                return;
            // Offline, switching protection on had nothing to point at: once
            // a connection is there, it is routed.
            if (self->setProbe(std::move(probe)) && self->m_settings.protectionEnabled && !self->isCapturing())
                self->startCapture();
            cont();
        });
        return;
    }
    case 5:
        dismissSetupIfReady();
        // m_pollCount is raised only in step 7, so the first cycle counts as 0 and refreshes, then
        // those at 10, 20 and so on. While approval is awaited, each cycle refreshes.
        if (m_pollCount % 10 == 0 || m_extension->installation() == ExtensionControl::Installation::awaitingApproval) {
            m_extension->refresh(next(7));
            return;
        }
        return pollStep(7, std::move(done));
    case 7:
        ++m_pollCount;
        retryUnsavedSettings();
        expirePauses();
        // The count has already been raised here, so this runs on the third, sixth and ninth
        // cycle, and so on.
        if (m_halvon.dnsOnlyUntrusted && m_pollCount % 3 == 0)
            refreshCurrentNetwork();
        refreshRecentSites(next(11));
        return;
    case 11:
        // Done once per model, in the first cycle that gets here with the engine running. The
        // probe of step 3 has reported by then, so startCapture() can tell whether traffic is
        // already routed.
        if (!m_restoredCapture && m_engine->phase() == Status::EnginePhase::running) {
            m_restoredCapture = true;
            if (m_settings.protectionEnabled)
                startCapture();
        }
        if (m_engine->hasState() && m_engine->pickedRules() >= 1) {
            takePickedRules(next(13));
            return;
        }
        return pollStep(13, std::move(done));
    default:
        if (done)
            done();
        return;
    }
}

// Takes over a probe's result and returns true only when a network service has appeared: the last
// probe found none, and this one finds one while the proxy is still off.
bool HalvonModel::setProbe(CaptureControl::ProxyProbe probe)
{
    // Must come before the assignments, since it compares the old field with the new probe.
    const bool networkAppeared = m_noNetworkService && !probe.active && !probe.noNetworkService;
    assign(m_noNetworkService, !probe.active && probe.noNetworkService);
    assign(m_systemProxyActive, probe.active);
    // The details describe an active proxy only, so an inactive one clears them rather than
    // leaving old values on show.
    assign(m_bypassedBy, probe.active ? std::move(probe.bypassedBy) : std::nullopt);
    assign(m_desktopUnswitchable, probe.active && probe.desktopUnswitchable);
    return networkAppeared;
}

void HalvonModel::refreshRecentSites(std::function<void()> done)
{
    // done must run here too, or the poll cycle would stop whenever the engine is not running.
    if (m_engine->phase() != Status::EnginePhase::running)
        return done();
    QPointer<HalvonModel> self(this);
    m_engine->fetchLog(m_recentLogSequence, [self, done](std::vector<EngineControl::LogRow> rows) {
        if (!self)
            return;
        if (!rows.empty()) {
            // Rows come oldest first, so the last one holds the highest number seen, and the next
            // fetch asks only for what follows it.
            self->m_recentLogSequence = rows.back().seq;
            QStringList sites = self->m_recentSites;
            for (const EngineControl::LogRow& row : rows) {
                // A row without a type compares unequal to the text and is skipped too.
                if (!row.host || row.type != QStringLiteral("main_frame"))
                    continue;
                QString host = QString::fromStdString(text::lowercased(utf8(*row.host)));
                if (host.startsWith(QStringLiteral("www.")))
                    host.remove(0, 4);
                // Taking the host out before putting it in front keeps it listed once. As rows run
                // from old to new, the latest site ends up first.
                sites.removeAll(host);
                sites.prepend(host);
            }
            while (sites.size() > kMaxRecentSites)
                sites.removeLast();
            self->assign(self->m_recentSites, std::move(sites));
        }
        done();
    });
}

void HalvonModel::takePickedRules(std::function<void()> done)
{
    QPointer<HalvonModel> self(this);
    m_engine->takePickedRules([self, done](QStringList rules) {
        if (!self)
            return;
        self->editSettings([&](AppSettings& s) {
            // Splitting an empty text would give one empty line, and the joined rules would then
            // begin with a blank line, so lines stays empty in that case.
            QStringList lines;
            if (!s.userRules.empty())
                lines = QString::fromStdString(s.userRules).split(QLatin1Char('\n'));
            for (const QString& rule : rules) {
                // Checked against the growing list, so a rule repeated within the reply is also
                // added once. Rules "a" and "b" with "b" and "c" picked become "a", "b", "c".
                if (!lines.contains(rule))
                    lines.append(rule);
            }
            s.userRules = lines.join(QLatin1Char('\n')).toStdString();
        });
        done();
    });
}

// ---- protection, capture, pauses ------------------------------------------

void HalvonModel::setProtectionEnabled(bool on)
{
    // Switching in either direction ends a pause of the whole app, so that one set earlier does
    // not outlast the new choice.
    editHalvon([](HalvonSettings& h) { h.pausedUntil.reset(); });
    editSettings([on](AppSettings& s) { s.protectionEnabled = on; });
    if (!on) {
        stopCapture();
        return;
    }
    startCapture();
    // Without HTTPS filtering no certificate is needed, so capture alone is enough. A connection
    // that is not up yet counts as not capturing, and the setup is shown; dismissSetupIfReady()
    // closes it in a later cycle.
    if (isCapturing() && (m_certificateTrusted || !m_halvon.httpsFiltering))
        return;
    setShowingSetup(true);
}

void HalvonModel::startCapture()
{
    // Nothing can be routed to an engine that is not running. For protection already on at launch,
    // step 11 of the poll cycle calls this again once it runs.
    if (m_engine->phase() != Status::EnginePhase::running)
        return;
    // Browser and mail profiles made since the authority was trusted get it
    // whenever protection starts.
    if (m_certificateTrusted && m_engine->hasState())
        m_capture->trustCertificateInProfiles(m_engine->certificatePath());
    if (isCapturing())
        return;
    // The extension is used only if it is both chosen and installed; if it is chosen but not
    // installed, the system proxy below takes over.
    if (m_halvon.useNetworkExtension && m_extension->installation() == ExtensionControl::Installation::installed) {
        m_extension->connect(int(m_halvon.proxyPort));
        return;
    }
    if (!m_systemProxyActive)
        setSystemProxy(true);
}

void HalvonModel::stopCapture()
{
    // The two ways of capturing are tested separately, so both are ended if both happen to be on.
    if (m_extension->isConnected() && m_extension->hasManager())
        m_extension->stopTunnel();
    if (m_systemProxyActive)
        setSystemProxy(false);
}

void HalvonModel::setSystemProxy(bool on)
{
    // Only switching on is refused. Switching off must work with a stopped engine too, or the
    // system would keep pointing at a proxy that no longer answers.
    if (on && m_engine->phase() != Status::EnginePhase::running) {
        setAlert(QStringLiteral("The filtering engine is not running, so the proxy setting was left unchanged."));
        return;
    }
    const QString pac = pacURL();
    if (auto failure = on ? m_capture->enable(pac) : m_capture->disable(pac))
        setAlert(*failure);
    // The outcome is read back from the system instead of being inferred from the call's result,
    // and goes through setProbe() just as in the poll cycle.
    CaptureControl::ProxyProbe probe;
    probe.active = m_capture->isActive(pac);
    if (probe.active) {
        probe.desktopUnswitchable = !m_capture->desktopHasSwitchableProxy();
        if (!probe.desktopUnswitchable)
            probe.bypassedBy = m_capture->bypassingService(pac);
    } else if (on) {
        // Asked only after a failed attempt to switch on. The flag set here lets a later probe
        // notice that a network has appeared and start capture.
        probe.noNetworkService = !m_capture->hasNetworkService();
    }
    setProbe(std::move(probe));
    dismissSetupIfReady();
}

void HalvonModel::setUseNetworkExtension(bool on)
{
    editHalvon([on](HalvonSettings& h) { h.useNetworkExtension = on; });
    // The choice is stored in any case, but traffic is moved only while protection is on and the
    // engine runs; otherwise the next startCapture() goes by it.
    if (!m_settings.protectionEnabled || m_engine->phase() != Status::EnginePhase::running)
        return;
    if (!on) {
        if (m_extension->hasManager())
            m_extension->stopTunnel();
        setSystemProxy(true);
        return;
    }
    // The system proxy is taken back before the extension connects, so that traffic is not sent
    // both ways.
    if (m_systemProxyActive)
        setSystemProxy(false);
    m_extension->connect(int(m_halvon.proxyPort));
}

void HalvonModel::useTransparentCapture()
{
    if (m_extension->installation() == ExtensionControl::Installation::installed) {
        // Cleared before connecting, because the extension's change callback calls this method as
        // long as the flag is set.
        m_captureWhenInstalled = false;
        setUseNetworkExtension(true);
        return;
    }
    editHalvon([](HalvonSettings& h) { h.useNetworkExtension = true; });
    // Set before activate(), so that an installation reported during that call already finds it.
    m_captureWhenInstalled = true;
    m_extension->activate();
}

void HalvonModel::dismissSetupIfReady()
{
    // The same condition as in setProtectionEnabled(), so the setup closes exactly when that
    // method would not have opened it.
    if (m_showingSetup && isCapturing() && (m_certificateTrusted || !m_halvon.httpsFiltering))
        setShowingSetup(false);
}

void HalvonModel::trustCertificate()
{
    if (!m_engine->hasState())
        return;
    // Raised before the trust changes, so that a background check already under way cannot
    // overwrite the result with an older answer.
    ++m_trustGeneration;
    const QString path = m_engine->certificatePath();
    if (auto message = m_capture->trustCertificate(path))
        setAlert(*message);
    // Trust is read back even after an error message, so the member follows what the system
    // reports. The document depends on it, hence the immediate push.
    setCertificateTrusted(m_capture->isCertificateTrusted(path));
    schedulePush(true);
    dismissSetupIfReady();
}

void HalvonModel::removeCertificateTrust()
{
    if (!m_engine->hasState())
        return;
    // Outdates a running check, as in trustCertificate(); its late answer could otherwise show the
    // removed trust as still present.
    ++m_trustGeneration;
    const QString path = m_engine->certificatePath();
    if (auto message = m_capture->removeCertificateTrust(path))
        setAlert(*message);
    setCertificateTrusted(m_capture->isCertificateTrusted(path));
    schedulePush(true);
}

void HalvonModel::pause(double seconds)
{
    const TimePoint at = now();
    editHalvon([&](HalvonSettings& h) { Edits::pause(h, seconds, at); });
}

void HalvonModel::pauseUntilMorning()
{
    const TimePoint end = Edits::nextMorning(now(), m_timeZone);
    editHalvon([&](HalvonSettings& h) { Edits::pauseUntil(h, end); });
}

void HalvonModel::pauseSite(const std::string& host, double seconds)
{
    const TimePoint at = now();
    editHalvon([&](HalvonSettings& h) { Edits::pauseSite(h, host, seconds, at); });
}

void HalvonModel::resumeSite(const std::string& host)
{
    editHalvon([&](HalvonSettings& h) { Edits::resumeSite(h, host); });
}

void HalvonModel::expirePauses()
{
    const TimePoint at = now();
    HalvonSettings copy = m_halvon;
    Edits::expirePauses(copy, at);
    // Works on a copy and stores it only if a pause was dropped, because this runs in each cycle
    // and would otherwise send changed() each time.
    if (!(copy == m_halvon))
        setHalvon(std::move(copy));
}

// ---- edits ----------------------------------------------------------------

AppSettings HalvonModel::normalizedSettings(const AppSettings& value) const
{
    return Edits::normalizedSettings(value, m_languages);
}

std::optional<QString> HalvonModel::addHTTPSExclusion(const QString& text)
{
    // The edit is tried on a copy. If it is refused, its message is returned and the model stays
    // untouched, with no save and no signal; an empty result means success. The allowlist,
    // userscript and DNS address methods work the same way.
    HalvonSettings copy = m_halvon;
    if (auto message = Edits::addHTTPSExclusion(copy, utf8(text)))
        return QString::fromStdString(*message);
    editHalvon([&](HalvonSettings& h) { h = std::move(copy); });
    return std::nullopt;
}

std::optional<QString> HalvonModel::addAllowlistEntry(const QString& text)
{
    AppSettings copy = m_settings;
    if (auto message = Edits::addAllowlistEntry(copy, utf8(text)))
        return QString::fromStdString(*message);
    editSettings([&](AppSettings& s) { s = std::move(copy); });
    return std::nullopt;
}

std::optional<QString> HalvonModel::installUserscript(const QString& text)
{
    HalvonSettings copy = m_halvon;
    if (auto message = Edits::installUserscript(copy, utf8(text)))
        return QString::fromStdString(*message);
    editHalvon([&](HalvonSettings& h) { h = std::move(copy); });
    return std::nullopt;
}

std::optional<QString> HalvonModel::setCustomDNSAddress(const QString& text)
{
    HalvonSettings copy = m_halvon;
    if (auto message = Edits::setCustomDNSAddress(copy, utf8(text)))
        return QString::fromStdString(*message);
    editHalvon([&](HalvonSettings& h) { h = std::move(copy); });
    return std::nullopt;
}

void HalvonModel::setAppFiltered(const QString& path, bool filtered)
{
    const std::string app = utf8(path);
    // Removed first in both cases, so that excluding an app that is already excluded does not list
    // it twice.
    editHalvon([&](HalvonSettings& h) { Edits::removeExcludedApp(h, app); });
    if (!filtered)
        editHalvon([&](HalvonSettings& h) { h.excludedApps.push_back(app); });
}

bool HalvonModel::isAutomaticRegionalList(const QString& id) const
{
    return Edits::isAutomaticRegionalList(m_settings, utf8(id), m_languages);
}

void HalvonModel::setExtraLanguageList(const QString& id, bool on)
{
    setSettings(Edits::withExtraLanguageList(m_settings, utf8(id), on, m_languages));
}

void HalvonModel::setDNSOnlyUntrusted(bool on)
{
    editHalvon([on](HalvonSettings& h) { h.dnsOnlyUntrusted = on; });
    if (on) {
        QPointer<HalvonModel> self(this);
        // The user may answer the permission request much later, so the name is read again
        // whenever the authorization changes.
        m_wifi->setOnAuthorizationChange([self] {
            if (self)
                self->refreshCurrentNetwork();
        });
        if (m_wifi->authorizationUndetermined())
            m_wifi->requestAuthorization();
    }
    // Needed when switching off as well: the name is then cleared.
    refreshCurrentNetwork();
}

void HalvonModel::refreshCurrentNetwork()
{
    std::optional<QString> name;
    // With the option off the name stays empty, and the Wi-Fi service is not asked for it.
    if (m_halvon.dnsOnlyUntrusted)
        name = m_wifi->currentNetworkName();
    if (name == m_currentNetwork)
        return;
    // Compared across the assignment, because only the trusted state calls for a push. A move from
    // one untrusted network to another updates the name and pushes nothing.
    const bool before = isOnTrustedNetwork();
    assign(m_currentNetwork, std::move(name));
    if (isOnTrustedNetwork() != before)
        schedulePush(true);
}

void HalvonModel::trustCurrentNetwork()
{
    HalvonSettings copy = m_halvon;
    if (Edits::trustNetwork(copy, toStd(m_currentNetwork)))
        editHalvon([&](HalvonSettings& h) { h = std::move(copy); });
}

void HalvonModel::removeTrustedNetwork(const QString& name)
{
    const std::string text = utf8(name);
    editHalvon([&](HalvonSettings& h) { Edits::removeTrustedNetwork(h, text); });
}

void HalvonModel::setUpSync()
{
    assign(m_syncEnabled, m_sync->isEnabled());
    QPointer<HalvonModel> self(this);
    // Set before startObserving(), so that the first remote change finds a handler.
    m_sync->setOnRemoteChange([self](SyncControl::Merge merge) {
        if (!self)
            return false;
        // Merged into the settings held at this moment, so local edits made since the last sync
        // are part of the merge. The result is false while the save is pending; saved() then tells
        // sync once the file is written.
        self->setSettings(merge(self->m_settings));
        return self->settingsOnDisk();
    });
    m_sync->startObserving();
}

void HalvonModel::setSyncEnabled(bool on)
{
    // Sync returns the settings to go on with, which may differ from the local ones; they are
    // stored only in that case.
    AppSettings result = m_sync->setEnabled(on, m_settings);
    assign(m_syncEnabled, on);
    if (!(result == m_settings))
        setSettings(std::move(result));
}

// ---- backup ---------------------------------------------------------------

std::optional<QByteArray> HalvonModel::exportBackup() const
{
    const std::optional<std::string> bytes = Backup{m_settings, m_halvon}.encode();
    if (!bytes)
        return std::nullopt;
    return QByteArray::fromStdString(*bytes);
}

bool HalvonModel::importBackup(const QByteArray& data)
{
    // Everything is decoded and checked before anything is assigned.
    const std::optional<Backup> backup = Backup::decodeForImport(std::string_view(data.constData(), data.size()));
    if (!backup)
        return false;
    applyBackup(*backup);
    return true;
}

void HalvonModel::applyBackup(const Backup& backup)
{
    // Built before either record is assigned, because it takes the local values from the present
    // m_halvon. The imported settings are normalized for this machine's languages, as on loading.
    HalvonSettings halvon = backup.halvonKeepingLocal(m_halvon);
    setSettings(normalizedSettings(backup.settings));
    setHalvon(std::move(halvon));
}

void HalvonModel::importBackupInBackground(QByteArray data, std::function<void(bool)> done)
{
    QPointer<HalvonModel> self(this);
    // The worker is given the bytes and hands back a decoded value; it touches
    // nothing of the model.
    QThreadPool::globalInstance()->start([self, data = std::move(data), done = std::move(done)]() mutable {
        // The decoded text is thrown away; only the error flag matters. Bytes that are not valid
        // UTF-8 are not decoded as a backup, and done receives false.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        (void)utf8.decode(data);
        // Shared by the pool thread, which fills it, and the queued call, which reads it
        // afterwards.
        auto backup = std::make_shared<std::optional<Backup>>();
        if (!utf8.hasError())
            *backup = Backup::decodeForImport(std::string_view(data.constData(), data.size()));
        QMetaObject::invokeMethod(
            self.data(),
            [self, backup, done = std::move(done)] {
                // If the model is gone by now, nothing is applied and done is not called.
                if (!self)
                    return;
                if (*backup)
                    self->applyBackup(**backup);
                if (done)
                    done(backup->has_value());
            },
            Qt::QueuedConnection);
    });
}

} // namespace ovelix
