#pragma once

#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace ovelix {

// The error domain of the system-extension service and the codes its callers
// treat specially; every other failure carries its own sentence.
inline constexpr const char* kSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";
namespace SystemExtensionErrorCode {
constexpr int unknown = 1;
constexpr int unsupportedParentBundleLocation = 3;
constexpr int extensionNotFound = 4;
constexpr int extensionMissingIdentifier = 5;
constexpr int validationFailed = 9;
constexpr int requestCanceled = 11;
} // namespace SystemExtensionErrorCode

struct SystemExtensionError {
    std::string domain;
    int code = 0;
    QString localizedDescription;
};

// What the service knows of one installed copy of an extension.
struct SystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleShortVersion; // "CFBundleShortVersionString", empty when missing
    std::string bundleVersion;      // "CFBundleVersion", empty when missing
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
};

enum class SystemExtensionReplacementAction { cancel, replace };

// How a request ended when it ended well.
enum class SystemExtensionRequestResult { completed, willCompleteAfterReboot };

// The answers to one request. They arrive on the main thread, after submit()
// has returned; a request ends with exactly one of finished or failed, except
// a properties request, which ends with foundProperties or failed.
class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;

    // An installed copy is about to be replaced by one of another version.
    virtual SystemExtensionReplacementAction actionForReplacingExtension(
        const SystemExtensionProperties& existing, const SystemExtensionProperties& replacement) = 0;
    // The request waits for the user to approve the extension; it finishes
    // once they have.
    virtual void requestNeedsUserApproval() = 0;
    virtual void requestDidFinish(SystemExtensionRequestResult result) = 0;
    virtual void requestDidFail(const SystemExtensionError& error) = 0;
    virtual void requestFoundProperties(const std::vector<SystemExtensionProperties>& properties) = 0;
};

struct SystemExtensionRequest {
    enum class Kind { activation, deactivation, properties };

    Kind kind = Kind::properties;
    std::string identifier;
    // Kept by the service until the request has ended.
    std::shared_ptr<SystemExtensionRequestDelegate> delegate;
};

// Installs, removes and describes the extensions that ship inside the
// application bundle. Main thread only.
class SystemExtensionManager {
public:
    virtual ~SystemExtensionManager() = default;

    virtual void submitRequest(SystemExtensionRequest request) = 0;
};

} // namespace ovelix
