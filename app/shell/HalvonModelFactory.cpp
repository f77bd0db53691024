/*
 * Builds this machine's real services, the controllers that work on them and the adapters through
 * which the model reaches those controllers, then joins them into one HalvonModel. The services
 * sit together in MachineServices, and controllers hold references into it, so it has to outlive
 * them. forThisMachine creates the services first, the controllers next and the model last, and
 * only then hands the services to the model as a child object.
 */
#include "app/shell/HalvonModelFactory.h"

#include "app/engine/EngineController.h"
#include "app/engine/NetworkExtensionController.h"
#include "app/engine/SystemProxy.h"
#include "app/shell/EngineControllerAdapter.h"
#include "app/shell/NetworkExtensionAdapter.h"
#include "app/shell/SettingsSyncAdapter.h"
#include "app/shell/SystemProxyAdapter.h"
#include "app/shell/WiFiNetwork.h"
#include "app/shell/WiFiNetworkAdapter.h"
#include "core/SettingsSync.h"
#include "platform/bundle/Bundle.h"
#include "platform/bundle/StandardFolders.h"
#include "platform/keyvaluestore/linux/FolderKeyValueStore.h"
#include "platform/scheduler/linux/QtScheduler.h"
#include "platform/settingslinks/linux/DesktopSettingsLinkOpener.h"
#include "platform/systemextensions/linux/ExtensionRegistry.h"
#include "platform/transparentproxy/linux/TunnelPreferences.h"
#include "platform/userdefaults/linux/QSettingsUserDefaults.h"
#include "platform/wifi/linux/NetworkManagerWiFiNameReader.h"

#include <QLocale>

namespace ovelix {

namespace {

// What the controllers refer to. As a child of the model it is deleted after
// the model's own members, so every reference stays good while a controller
// still exists.
class MachineServices final : public QObject {
public:
    // Members are built in the order they are declared below, whatever the order here. That order
    // matters: the folder of keyValueStore is read from defaults, tunnels needs registry and
    // scheduler, and extension takes registry, tunnels and links, so it comes last. Moving a
    // declaration above one it uses would pass on an object not yet built.
    explicit MachineServices(const Bundle& bundle)
        : defaults(std::make_shared<QSettingsUserDefaults>()),
          keyValueStore(FolderKeyValueStore::folderFromDefaults(*defaults)),
          registry(ExtensionRegistry::defaultFolder(), bundle.contentsDirectory()),
          tunnels(registry, scheduler),
          extension(bundle, registry, tunnels, links)
    {
    }

    QtScheduler scheduler;
    // Shared with the system proxy, whose probe may still run on a pool
    // thread when the model is gone.
    std::shared_ptr<QSettingsUserDefaults> defaults;
    FolderKeyValueStore keyValueStore;
    ExtensionRegistry registry;
    TunnelPreferences tunnels;
    DesktopSettingsLinkOpener links;
    NetworkExtensionController extension;
};

// The system's interface languages, most preferred first, as UTF-8.
std::vector<std::string> preferredLanguages()
{
    std::vector<std::string> languages;
    for (const QString& language : QLocale::system().uiLanguages())
        languages.push_back(language.toStdString());
    return languages;
}

} // namespace

std::filesystem::path HalvonModelFactory::applicationDirectory()
{
    return StandardFolders::applicationSupport() / "Ovelix Halvon";
}

std::unique_ptr<HalvonModel> HalvonModelFactory::forThisMachine(QObject* parent)
{
    const Bundle& bundle = Bundle::main();
    // On the heap, so the references taken below stay valid when ownership moves to the model.
    // Declared ahead of the controllers and parts, so if a later step throws, those are destroyed
    // before the services they refer to.
    auto services = std::make_unique<MachineServices>(bundle);
    const std::vector<std::string> languages = preferredLanguages();

    // In the order the model's parts depend on one another: sync, engine,
    // updater, extension, Wi-Fi, then the folder.
    auto sync = std::make_unique<SettingsSync>(services->keyValueStore, *services->defaults, services->scheduler);
    auto engine = std::make_unique<EngineController>(bundle, services->scheduler);
    const UpdateController::InfoLookup info = UpdateController::infoOf(bundle);
    auto updater = UpdateController::systemFramework(info, *services->defaults, services->scheduler);

    std::unique_ptr<SystemProxy> ownProxy = SystemProxy::forThisMachine(*services->defaults);
    // The deleter holds its own share of the settings object, so that object lives at least until
    // the last owner of the proxy has deleted it, even after the services are gone.
    std::shared_ptr<SystemProxy> proxy(ownProxy.release(),
                                       [defaults = services->defaults](SystemProxy* p) { delete p; });

    HalvonModel::Parts parts;
    parts.engine = std::make_unique<EngineControllerAdapter>(std::move(engine));
    parts.capture = std::make_unique<SystemProxyAdapter>(std::move(proxy));
    parts.networkExtension = std::make_unique<NetworkExtensionAdapter>(services->extension);
    parts.sync = std::make_unique<SettingsSyncAdapter>(std::move(sync), languages, true);
    parts.wifi = std::make_unique<WiFiNetworkAdapter>(std::make_unique<WiFiNetwork>(),
                                                      std::make_unique<NetworkManagerWiFiNameReader>());
    parts.clock = &SystemClock::shared();
    parts.scheduler = &services->scheduler;
    parts.directory = applicationDirectory();
    parts.preferredLanguages = languages;
    parts.timeZone = QTimeZone::systemTimeZone();
    parts.updateInfo = info;
    parts.updater = std::move(updater);
    parts.workOnAThreadOfItsOwn = true;

    auto model = std::make_unique<HalvonModel>(std::move(parts), parent);
    // Ownership passes from the unique_ptr to the Qt parent here, so nothing else may delete the
    // services.
    services.release()->setParent(model.get());
    return model;
}

} // namespace ovelix
