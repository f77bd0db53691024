#include "platform/systemextensions/linux/ExtensionRegistry.h"

#include "core/AtomicFile.h"
#include "platform/bundle/Bundle.h"
#include "platform/bundle/StandardFolders.h"

#include <QMetaObject>

#include <nlohmann/json.hpp>

#include <system_error>

namespace ovelix {

namespace {

constexpr const char* kCopySuffix = ".systemextension";

bool isSafeIdentifier(const std::string& identifier)
{
    return !identifier.empty() && identifier != "." && identifier != ".." && identifier.front() != '.'
        && identifier.find('/') == std::string::npos && identifier.find('\0') == std::string::npos;
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

SystemExtensionError failure(int code, QString description)
{
    return SystemExtensionError{kSystemExtensionErrorDomain, code, std::move(description)};
}

std::string versionText(const SystemExtensionProperties& p)
{
    return p.bundleShortVersion + " (" + p.bundleVersion + ")";
}

} // namespace

ExtensionRegistry::ExtensionRegistry(std::filesystem::path registryFolder, std::filesystem::path applicationContents,
                                     QObject* parent)
    : QObject(parent)
    , m_folder(std::move(registryFolder))
    , m_contents(std::move(applicationContents))
{
}

std::filesystem::path ExtensionRegistry::defaultFolder()
{
    return StandardFolders::applicationSupport() / "Ovelix Halvon" / "System Extensions";
}

std::optional<std::filesystem::path> ExtensionRegistry::installedCopy(const std::string& identifier) const
{
    if (!isSafeIdentifier(identifier))
        return std::nullopt;
    return m_folder / (identifier + kCopySuffix);
}

void ExtensionRegistry::submitRequest(SystemExtensionRequest request)
{
    // Answers never arrive inside submit: the caller finishes its own step first.
    QMetaObject::invokeMethod(
        this, [this, request = std::move(request)] { work(request); }, Qt::QueuedConnection);
}

void ExtensionRegistry::work(const SystemExtensionRequest& request)
{
    if (!request.delegate)
        return;
    if (!isSafeIdentifier(request.identifier)) {
        request.delegate->requestDidFail(failure(SystemExtensionErrorCode::extensionMissingIdentifier,
                                                 QStringLiteral("“%1” is not a valid extension identifier.")
                                                     .arg(q(request.identifier))));
        return;
    }
    switch (request.kind) {
    case SystemExtensionRequest::Kind::activation:
        activate(request);
        break;
    case SystemExtensionRequest::Kind::deactivation:
        deactivate(request);
        break;
    case SystemExtensionRequest::Kind::properties:
        describe(request);
        break;
    }
}

void ExtensionRegistry::activate(const SystemExtensionRequest& request)
{
    const std::string& id = request.identifier;
    auto& delegate = *request.delegate;
    const auto source = Bundle(m_contents).systemExtensionPath(id + kCopySuffix);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source / "Info.json", ec)) {
        delegate.requestDidFail(failure(SystemExtensionErrorCode::extensionNotFound,
                                        QStringLiteral("The extension “%1” is not in the application bundle.")
                                            .arg(q(id))));
        return;
    }
    const Bundle included(source);
    if (const auto declared = included.identifier(); declared && *declared != id) {
        delegate.requestDidFail(failure(SystemExtensionErrorCode::validationFailed,
                                        QStringLiteral("The extension in the bundle is “%1”, not “%2”.")
                                            .arg(q(*declared), q(id))));
        return;
    }

    SystemExtensionProperties replacement;
    replacement.bundleIdentifier = id;
    replacement.bundleShortVersion = included.shortVersion().value_or("");
    replacement.bundleVersion = included.buildVersion().value_or("");

    const auto existing = installed(id);
    const bool differs = existing && versionText(*existing) != versionText(replacement);
    if (differs
        && delegate.actionForReplacingExtension(*existing, replacement) == SystemExtensionReplacementAction::cancel) {
        delegate.requestDidFail(failure(SystemExtensionErrorCode::requestCanceled,
                                        QStringLiteral("The replacement of the installed extension was cancelled.")));
        return;
    }
    if (!existing || differs) {
        if (auto problem = install(source, *installedCopy(id))) {
            delegate.requestDidFail(failure(SystemExtensionErrorCode::unknown, *problem));
            return;
        }
    }

    // An update of an approved extension keeps its approval.
    const bool approved = existing && existing->isEnabled;
    if (m_requiresApproval && !approved) {
        if (!writeRecord(id, Record{false, true})) {
            delegate.requestDidFail(failure(SystemExtensionErrorCode::unknown,
                                            QStringLiteral("The extension could not be recorded in %1.")
                                                .arg(QString::fromStdString(m_folder.string()))));
            return;
        }
        m_pending[id].push_back(request.delegate);
        delegate.requestNeedsUserApproval();
        return;
    }
    if (!writeRecord(id, Record{true, false})) {
        delegate.requestDidFail(failure(SystemExtensionErrorCode::unknown,
                                        QStringLiteral("The extension could not be recorded in %1.")
                                            .arg(QString::fromStdString(m_folder.string()))));
        return;
    }
    delegate.requestDidFinish(SystemExtensionRequestResult::completed);
}

void ExtensionRegistry::deactivate(const SystemExtensionRequest& request)
{
    const std::string& id = request.identifier;
    const auto copy = *installedCopy(id);
    std::error_code ec;
    std::filesystem::remove_all(copy, ec);
    if (ec) {
        request.delegate->requestDidFail(failure(SystemExtensionErrorCode::unknown,
                                                 QStringLiteral("The extension could not be removed: %1.")
                                                     .arg(QString::fromStdString(ec.message()))));
        return;
    }
    if (!AtomicFile::remove(m_folder / (id + ".json"))) {
        request.delegate->requestDidFail(failure(SystemExtensionErrorCode::unknown,
                                                 QStringLiteral("The extension's record could not be removed.")));
        return;
    }
    // Activations still waiting for approval have nothing left to approve.
    if (auto it = m_pending.find(id); it != m_pending.end()) {
        auto waiting = std::move(it->second);
        m_pending.erase(it);
        for (const auto& delegate : waiting)
            delegate->requestDidFail(failure(SystemExtensionErrorCode::requestCanceled,
                                             QStringLiteral("The extension was removed before it was approved.")));
    }
    request.delegate->requestDidFinish(SystemExtensionRequestResult::completed);
}

void ExtensionRegistry::describe(const SystemExtensionRequest& request)
{
    std::vector<SystemExtensionProperties> found;
    if (auto copy = installed(request.identifier))
        found.push_back(*copy);
    request.delegate->requestFoundProperties(found);
}

bool ExtensionRegistry::approve(const std::string& identifier)
{
    const auto record = readRecord(identifier);
    if (!record || !record->awaitingApproval || !installed(identifier))
        return false;
    if (!writeRecord(identifier, Record{true, false}))
        return false;
    std::vector<std::shared_ptr<SystemExtensionRequestDelegate>> waiting;
    if (auto it = m_pending.find(identifier); it != m_pending.end()) {
        waiting = std::move(it->second);
        m_pending.erase(it);
    }
    QMetaObject::invokeMethod(
        this,
        [waiting = std::move(waiting)] {
            for (const auto& delegate : waiting)
                delegate->requestDidFinish(SystemExtensionRequestResult::completed);
        },
        Qt::QueuedConnection);
    return true;
}

std::optional<ExtensionRegistry::Record> ExtensionRegistry::readRecord(const std::string& identifier) const
{
    if (!isSafeIdentifier(identifier))
        return std::nullopt;
    const auto text = AtomicFile::read(m_folder / (identifier + ".json"));
    if (!text)
        return std::nullopt;
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    Record record;
    for (auto [key, field] : {std::pair{"enabled", &record.enabled}, std::pair{"awaitingApproval", &record.awaitingApproval}}) {
        const auto it = json.find(key);
        if (it == json.end() || it->is_null())
            continue;
        if (!it->is_boolean())
            return std::nullopt;
        *field = it->get<bool>();
    }
    return record;
}

bool ExtensionRegistry::writeRecord(const std::string& identifier, const Record& record) const
{
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
    const nlohmann::json json{{"awaitingApproval", record.awaitingApproval}, {"enabled", record.enabled}};
    return AtomicFile::write(m_folder / (identifier + ".json"), json.dump());
}

std::optional<SystemExtensionProperties> ExtensionRegistry::installed(const std::string& identifier) const
{
    const auto copy = installedCopy(identifier);
    if (!copy)
        return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_directory(*copy, ec))
        return std::nullopt;
    const auto record = readRecord(identifier);
    if (!record)
        return std::nullopt;
    const Bundle bundle(*copy);
    SystemExtensionProperties properties;
    properties.bundleIdentifier = identifier;
    properties.bundleShortVersion = bundle.shortVersion().value_or("");
    properties.bundleVersion = bundle.buildVersion().value_or("");
    properties.isEnabled = record->enabled;
    properties.isAwaitingUserApproval = record->awaitingApproval;
    return properties;
}

std::optional<QString> ExtensionRegistry::install(const std::filesystem::path& source,
                                                  const std::filesystem::path& target) const
{
    namespace fs = std::filesystem;
    const std::string name = target.filename().string();
    const fs::path incoming = m_folder / ("." + name + ".new");
    const fs::path outgoing = m_folder / ("." + name + ".old");
    auto problem = [](const std::error_code& ec) {
        return QStringLiteral("The extension could not be installed: %1.").arg(QString::fromStdString(ec.message()));
    };
    std::error_code ec;
    fs::create_directories(m_folder, ec);
    if (ec)
        return problem(ec);
    fs::remove_all(incoming, ec);
    fs::remove_all(outgoing, ec);
    // Permissions come along, so the program stays executable.
    fs::copy(source, incoming, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(incoming, ignored);
        return problem(ec);
    }
    if (fs::exists(target, ec)) {
        fs::rename(target, outgoing, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove_all(incoming, ignored);
            return problem(ec);
        }
    }
    fs::rename(incoming, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(outgoing, target, ignored); // put the old copy back
        fs::remove_all(incoming, ignored);
        return problem(ec);
    }
    fs::remove_all(outgoing, ec);
    return std::nullopt;
}

} // namespace ovelix
