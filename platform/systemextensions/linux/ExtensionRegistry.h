#pragma once

#include "platform/systemextensions/Interface.h"

#include <QObject>

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace ovelix {

// The user's own registry of installed system extensions, a folder:
//   <registry>/<identifier>.systemextension/   the installed copy
//   <registry>/<identifier>.json                {"enabled":…,"awaitingApproval":…}
// Activation copies "Contents/Library/SystemExtensions/<identifier>.systemextension"
// from the application bundle and records it; deactivation removes both.
// When the registry requires approval, a new activation stays pending until
// approve() is called; an update of an approved copy needs none.
// Requests are worked on the next turn of the event loop; main thread only.
class ExtensionRegistry final : public QObject, public SystemExtensionManager {
    Q_OBJECT
public:
    // `registryFolder` is made when first written; `applicationContents` is
    // the application bundle's "Contents" folder.
    ExtensionRegistry(std::filesystem::path registryFolder, std::filesystem::path applicationContents,
                      QObject* parent = nullptr);

    // "<Application Support>/Ovelix Halvon/System Extensions".
    static std::filesystem::path defaultFolder();

    const std::filesystem::path& folder() const { return m_folder; }
    // The application bundle's "Contents" folder that extensions come from.
    const std::filesystem::path& applicationContents() const { return m_contents; }
    // Where an extension's copy lives; none for an identifier that cannot
    // name a folder of its own (empty, ".", "..", with "/").
    std::optional<std::filesystem::path> installedCopy(const std::string& identifier) const;

    void setRequiresApproval(bool on) { m_requiresApproval = on; }
    bool requiresApproval() const { return m_requiresApproval; }
    // The user approves an extension that awaits approval: it becomes enabled
    // and the activations waiting for it finish. False when nothing awaited.
    bool approve(const std::string& identifier);

    // The installed, recorded copy of an extension; none when there is none.
    std::optional<SystemExtensionProperties> installed(const std::string& identifier) const;

    void submitRequest(SystemExtensionRequest request) override;

private:
    struct Record {
        bool enabled = false;
        bool awaitingApproval = false;
    };

    void work(const SystemExtensionRequest& request);
    void activate(const SystemExtensionRequest& request);
    void deactivate(const SystemExtensionRequest& request);
    void describe(const SystemExtensionRequest& request);

    std::optional<Record> readRecord(const std::string& identifier) const;
    bool writeRecord(const std::string& identifier, const Record& record) const;
    // Replaces the installed copy with `source` so that a reader sees the
    // old or the new folder; the message of what went wrong otherwise.
    std::optional<QString> install(const std::filesystem::path& source, const std::filesystem::path& target) const;

    std::filesystem::path m_folder;
    std::filesystem::path m_contents;
    bool m_requiresApproval = false;
    // Activations waiting for approval, by identifier.
    std::map<std::string, std::vector<std::shared_ptr<SystemExtensionRequestDelegate>>> m_pending;
};

} // namespace ovelix
