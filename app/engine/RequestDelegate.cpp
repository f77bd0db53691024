#include "app/engine/RequestDelegate.h"

#include "app/engine/NetworkExtensionController.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace ovelix {

RequestDelegate::RequestDelegate(NetworkExtensionController* owner, Kind kind)
    : m_owner(owner)
    , m_kind(kind)
{
}

template <typename Change>
void RequestDelegate::onMainThread(Change change)
{
    // The owner as it is when the answer arrives; the task checks it again.
    QPointer<NetworkExtensionController> owner = m_owner;
    if (!owner)
        return;
    QObject* mainThread = QCoreApplication::instance();
    if (!mainThread)
        mainThread = owner.data();
    QMetaObject::invokeMethod(
        mainThread,
        [owner, change = std::move(change)]() mutable {
            if (owner)
                change(*owner);
        },
        Qt::QueuedConnection);
}

SystemExtensionReplacementAction RequestDelegate::actionForReplacingExtension(const SystemExtensionProperties&,
                                                                              const SystemExtensionProperties&)
{
    return SystemExtensionReplacementAction::replace;
}

void RequestDelegate::requestNeedsUserApproval()
{
    onMainThread([](NetworkExtensionController& owner) { owner.approvalNeeded(); });
}

void RequestDelegate::requestDidFinish(SystemExtensionRequestResult)
{
    // Done now or after a restart: either way the request went through.
    if (m_kind == Kind::properties)
        return;
    const bool removed = m_kind == Kind::deactivation;
    onMainThread([removed](NetworkExtensionController& owner) { owner.requestFinished(removed); });
}

void RequestDelegate::requestDidFail(const SystemExtensionError& error)
{
    if (m_kind == Kind::properties) {
        onMainThread([](NetworkExtensionController& owner) { owner.propertiesRequestFailed(); });
        return;
    }
    onMainThread([error](NetworkExtensionController& owner) { owner.requestFailed(error); });
}

void RequestDelegate::requestFoundProperties(const std::vector<SystemExtensionProperties>& properties)
{
    const Summary summary = summarize(properties);
    onMainThread([summary](NetworkExtensionController& owner) {
        owner.applyProperties(summary.enabled, summary.awaiting, summary.version);
    });
}

RequestDelegate::Summary RequestDelegate::summarize(const std::vector<SystemExtensionProperties>& properties)
{
    Summary summary;
    for (const auto& copy : properties) {
        summary.enabled = summary.enabled || copy.isEnabled;
        summary.awaiting = summary.awaiting || copy.isAwaitingUserApproval;
        if (copy.isEnabled && !summary.version)
            summary.version = copy.bundleShortVersion + " (" + copy.bundleVersion + ")";
    }
    return summary;
}

} // namespace ovelix
