#include "app/shell/UpdaterDelegate.h"

#include "app/shell/UpdateController.h"

#include <QMetaObject>

namespace ovelix {

UpdaterDelegate::UpdaterDelegate(UpdateController* owner)
    : m_owner(owner)
{
}

template <typename Change>
void UpdaterDelegate::onMainThread(Change change)
{
    UpdateController* owner = m_owner.data();
    if (!owner)
        return;
    // Queued on the owner: a task for an owner destroyed in the meantime is dropped.
    QMetaObject::invokeMethod(
        owner, [owner, change = std::move(change)]() mutable { change(*owner); }, Qt::QueuedConnection);
}

void UpdaterDelegate::didFindValidUpdate(const UpdateItem& item)
{
    onMainThread([version = item.displayVersionString](UpdateController& owner) {
        owner.setAvailableVersion(version);
        owner.setLastCheckFoundNothing(false);
        owner.noteCheckFinished();
    });
}

void UpdaterDelegate::updaterDidNotFindUpdate()
{
    onMainThread([](UpdateController& owner) {
        owner.setAvailableVersion(std::nullopt);
        owner.setLastCheckFoundNothing(true);
        owner.noteCheckFinished();
    });
}

void UpdaterDelegate::userDidMakeChoice(UpdateUserChoice choice, const UpdateItem&, const UpdateUserState&)
{
    if (choice != UpdateUserChoice::skip)
        return;
    onMainThread([](UpdateController& owner) { owner.setAvailableVersion(std::nullopt); });
}

bool UpdaterDelegate::willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> immediateInstallHandler)
{
    onMainThread([version = item.displayVersionString,
                  handler = std::move(immediateInstallHandler)](UpdateController& owner) mutable {
        owner.setReadyVersion(version);
        owner.setAvailableVersion(version);
        owner.setInstallNowAction(std::move(handler));
    });
    return true;
}

bool UpdaterDelegate::supportsGentleScheduledUpdateReminders()
{
    return true;
}

bool UpdaterDelegate::standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem&, bool)
{
    return true;
}

void UpdaterDelegate::standardUserDriverWillHandleShowingUpdate(bool, const UpdateItem&, const UpdateUserState& state)
{
    // A scheduled check shows its window over whatever the user is doing.
    if (state.userInitiated)
        return;
    onMainThread([](UpdateController& owner) { emit owner.activationRequested(); });
}

} // namespace ovelix
