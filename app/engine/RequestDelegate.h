#pragma once

#include "platform/systemextensions/Interface.h"

#include <QPointer>

#include <optional>
#include <string>

namespace ovelix {

class NetworkExtensionController;

// Answers the system-extension service for one kind of request of one
// controller. It holds the controller weakly: each answer becomes a task on
// the main thread for the controller as it was when the answer arrived, and
// does nothing once the controller is gone.
class RequestDelegate final : public SystemExtensionRequestDelegate {
public:
    using Kind = SystemExtensionRequest::Kind;

    RequestDelegate(NetworkExtensionController* owner, Kind kind);
    RequestDelegate() = delete;

    Kind kind() const { return m_kind; }

    SystemExtensionReplacementAction actionForReplacingExtension(const SystemExtensionProperties& existing,
                                                                 const SystemExtensionProperties& replacement) override;
    void requestNeedsUserApproval() override;
    void requestDidFinish(SystemExtensionRequestResult result) override;
    void requestDidFail(const SystemExtensionError& error) override;
    void requestFoundProperties(const std::vector<SystemExtensionProperties>& properties) override;

    struct Summary {
        bool enabled = false;
        bool awaiting = false;
        std::optional<std::string> version; // of the first enabled copy
    };
    static Summary summarize(const std::vector<SystemExtensionProperties>& properties);

private:
    template <typename Change>
    void onMainThread(Change change);

    QPointer<NetworkExtensionController> m_owner;
    Kind m_kind;
};

} // namespace ovelix
