#pragma once

#include "shared/descriptor.h"
#include "watcher/watcher_settings.h"

#include <memory>

namespace km {

// What the start-up and the status handling share: the settings file object and the baseline
// descriptor laid down by the start-up, whether the user asked for the running check, and
// whether the watcher is quitting.
struct WatcherState {
    // Settings and baseline both exist and the watcher is not quitting.
    bool Ready() const { return FSettings && FBaseline && !FQuitting; }

    std::unique_ptr<WatcherSettings> FSettings;
    std::unique_ptr<VersionDescriptor> FBaseline;
    bool FManualCheck = false;
    bool FQuitting = false;
};

} // namespace km
