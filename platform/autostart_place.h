#pragma once

#include "platform/autostart.h"

#include <QProcessEnvironment>
#include <QString>

namespace km {

// Where the autostart entry of a watcher whose exe folder is exeFolder belongs. An exe folder
// inside the user's own data folder ($XDG_DATA_HOME, default ~/.local/share) or home folder is
// a one-user installation: its entry lives in the user's own autostart folder
// ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart). Any other exe folder serves every
// user of the machine: /etc/xdg/autostart.
AutostartFolder AutostartFolderFor(const QString& exeFolder, const QProcessEnvironment& env);

} // namespace km
