#pragma once

#include "platform/autostart.h"
#include "platform/channel.h"
#include "platform/dialogs.h"
#include "platform/drives.h"
#include "platform/launcher.h"
#include "shared/clock.h"

#include <QString>

namespace km {

// What the watcher works with; the program passes the real services, tests their own.
struct WatcherDeps {
    // Folder of the watcher's executable, with a trailing '/': settings file, cached
    // descriptor, the agent and the archive folder lie in it.
    QString exeFolder;
    Channel& channel;
    Launcher& launcher;
    Dialogs& dialogs;
    Clock& clock;
    const MountTable& mounts;
    // Where the watcher's autostart entry lives.
    AutostartFolder autostartFolder;
    // The machine identity that protects the proxy password.
    QString machineIdPath;
    // The maker's home page, named in the notification of operating mode 1.
    QString homePage;
};

} // namespace km
