#include "app/shell/UpdaterDelegate.h"

#include "app/shell/UpdateController.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace ovelix {

UpdaterDelegate::UpdaterDelegate(UpdateController* owner)
    : m_owner(owner)
{
}

template <typename Change>
void UpdaterDelegate::onMainThread(Change change)
{
    // The weak reference as it is when the callback arrives; the task checks
    // it again, so an owner destroyed in between is never touched. The task
    // goes to the application object, which outlives every owner, so nothing
    // here touches an owner that may be dying on the main thread.
    QPointer<UpdateController> owner = m_owner;
    if (!owner)
        return;
    QObject* mainThreadContext = QCoreApplication::instance();
    if (!mainThreadContext)
        mainThreadContext = owner.data();
    QMetaObject::invokeMethod(
        mainThreadContext,
        [owner, change = std::move(change)]() mutable {
            if (owner)
                change(*owner);
        },
        Qt::QueuedConnection);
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
