#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ovelix {

// An update the feed offers.
struct UpdateItem {
    QString displayVersionString;
};

// The state of the updater's standard user interface when it reports.
struct UpdateUserState {
    bool userInitiated = false;
};

// What the user did with an offered update.
enum class UpdateUserChoice { skip, install, dismiss };

// The callbacks of an updater and of its standard user interface. They may
// arrive on any thread; the answers are wanted at once.
class UpdaterDelegateInterface {
public:
    virtual ~UpdaterDelegateInterface() = default;

    virtual void didFindValidUpdate(const UpdateItem& item) = 0;
    virtual void updaterDidNotFindUpdate() = 0;
    virtual void userDidMakeChoice(UpdateUserChoice choice, const UpdateItem& item, const UpdateUserState& state) = 0;
    // True: install the downloaded update when the application quits.
    // `immediateInstallHandler` installs it at once instead.
    virtual bool willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> immediateInstallHandler) = 0;
    virtual bool supportsGentleScheduledUpdateReminders() = 0;
    virtual bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& update, bool immediateFocus) = 0;
    virtual void standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& update,
                                                           const UpdateUserState& state) = 0;
};

// The updater with its standard user interface: it checks, downloads and
// installs on its own schedule and keeps its settings across runs.
class StandardUpdaterController {
public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~StandardUpdaterController() = default;

    // A check the user asked for; its progress and outcome are shown by the
    // updater's own user interface and reported to the delegate.
    virtual void checkForUpdates() = 0;

    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
    // None while the updater has never checked.
    virtual std::optional<Date> lastUpdateCheckDate() const = 0;
};

// Makes the updater. The delegate is shared so that callbacks still in flight
// when the application drops the updater find it alive.
class UpdaterFramework {
public:
    virtual ~UpdaterFramework() = default;

    virtual std::unique_ptr<StandardUpdaterController> createStandardUpdaterController(
        bool startingUpdater, std::shared_ptr<UpdaterDelegateInterface> updaterDelegate,
        std::shared_ptr<UpdaterDelegateInterface> userDriverDelegate) = 0;
};

} // namespace ovelix
