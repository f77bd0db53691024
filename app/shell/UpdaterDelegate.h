#pragma once

#include "platform/updater/Interface.h"

#include <QPointer>

namespace ovelix {

class UpdateController;

// Receives the updater's callbacks, on whatever thread they come, and moves
// their results into its UpdateController on the main thread. A callback that
// arrives after the controller is gone changes nothing.
class UpdaterDelegate final : public UpdaterDelegateInterface {
public:
    explicit UpdaterDelegate(UpdateController* owner);
    UpdaterDelegate() = delete;

    void didFindValidUpdate(const UpdateItem& item) override;
    void updaterDidNotFindUpdate() override;
    void userDidMakeChoice(UpdateUserChoice choice, const UpdateItem& item, const UpdateUserState& state) override;
    bool willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> immediateInstallHandler) override;
    bool supportsGentleScheduledUpdateReminders() override;
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& update, bool immediateFocus) override;
    void standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& update,
                                                   const UpdateUserState& state) override;

private:
    // Runs `change` on the main thread with the owner as it is now; nothing
    // when it is gone now or by the time the task runs.
    template <typename Change>
    void onMainThread(Change change);

    QPointer<UpdateController> m_owner;
};

} // namespace ovelix
