#pragma once

#include "core/AppSettings.h"

#include <functional>
#include <memory>

namespace ovelix {

// Settings synchronisation as the model uses it. A remote change arrives as
// a merge: given the current settings, it returns them with the remote part
// applied.
class SyncControl {
public:
    using Merge = std::function<AppSettings(const AppSettings& current)>;

    virtual ~SyncControl() = default;
    virtual bool isEnabled() const = 0;
    // The callback answers whether the change is saved; one that is not
    // counts as applied once settingsSaved() is called.
    virtual void setOnRemoteChange(std::function<bool(Merge)> callback) = 0;
    virtual void settingsSaved() = 0;
    virtual void startObserving() = 0;
    // Shared, not copied: the settings are megabytes with a large rule set,
    // and the snapshot may be read away from the main thread.
    virtual void push(std::shared_ptr<const AppSettings> settings) = 0;
    // The settings to use after switching: merged with the remote ones when on.
    virtual AppSettings setEnabled(bool on, const AppSettings& settings) = 0;
};

} // namespace ovelix
