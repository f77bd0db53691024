#pragma once

#include "app/shell/HalvonModel.h"

#include <filesystem>
#include <memory>

namespace ovelix {

// Builds the application model over this machine's own services: the running
// bundle, the user's folders and settings, the system proxy, the tunnel
// extension, NetworkManager's Wi-Fi name, the sync folder and the updater.
// Nothing is started and no system setting is changed; the application calls
// HalvonModel::start itself.
class HalvonModelFactory {
public:
    // "Ovelix Halvon" in the user's data folder ($XDG_DATA_HOME).
    static std::filesystem::path applicationDirectory();

    // The services the model's controllers refer to are kept by the model
    // (as one child object) and go when it goes, after the controllers.
    static std::unique_ptr<HalvonModel> forThisMachine(QObject* parent = nullptr);
};

} // namespace ovelix
