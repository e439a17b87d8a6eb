// KMfigyelo: the watcher. Sits in the tray, decides when the update agent checks for news,
// tells the user what is new and commands the agent.
#include "platform/autostart_place.h"
#include "platform/channel.h"
#include "platform/instance_lock.h"
#include "platform/launcher.h"
#include "platform/qt_dialogs.h"
#include "shared/clock.h"
#include "shared/protocol.h"
#include "shared/start_arguments.h"
#include "watcher/qt_tray_icon.h"
#include "watcher/umain.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
    // A running watcher holds the lock: end at once, without a window or a message.
    std::unique_ptr<km::InstanceLock> atom;
    try {
        atom = km::InstanceLock::TryAcquire(km::kWatcherInstanceName);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (!atom) {
        return 0;
    }

    QApplication app(argc, argv);
    // The application title names message boxes. No display name: the desktop would append it
    // to every window title, and the main window must carry its caption exactly.
    QApplication::setApplicationName(km::kWatcherAppTitle);
    // Closing the window only hides it to the tray; "Kilép" ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    const km::StartArguments start =
        km::ParseStartArguments(km::StartingProgram::Watcher, QApplication::arguments());

    km::QtDialogs dialogs;
    km::SystemMountTable mounts;
    const QString exeFolder = QApplication::applicationDirPath() + u'/';
    const km::WatcherDeps deps{
        exeFolder,
        km::SystemChannel(),
        km::SystemLauncher(),
        dialogs,
        km::RealClock(),
        mounts,
        km::AutostartFolderFor(exeFolder, QProcessEnvironment::systemEnvironment()),
        QStringLiteral("/etc/machine-id"),
        QStringLiteral(KM_HOME_PAGE),
    };
    km::QtTrayIcon tray;
    km::TForm1 form(tray, dialogs);
    km::WatcherCore core(deps, form, std::move(atom));
    form.SetLogic(core);
    core.FormCreate(start.first);
    if (core.Quitting()) {
        return 0;
    }
    if (!start.hidden) {
        form.show();
    }
    return QApplication::exec();
}
