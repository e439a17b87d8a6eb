#pragma once

#include "platform/dialogs.h"
#include "watcher/watcher_view.h"

#include <QString>

namespace km {

// What a notification is about; it decides the balloon's icon and the box shown instead.
enum class NotificationKind {
    // A failure: critical balloon, or a message box.
    Failure = -1,
    // A plain report: information balloon, or a message box.
    Report = 0,
    // The maker's text message: warning balloon, or a message box that marks it read.
    MakerMessage = 1,
    // A new product version: warning balloon, or a box that asks whether to go ahead.
    NewVersion = 2,
};

// What the user did with the box shown when balloons are not available.
enum class NotificationAnswer { None, MessageRead, GoAhead };

// Shows notifications: as a balloon of the tray icon when balloons are wanted and the tray
// shows them (clicks on it arrive through the tray icon), otherwise as a message box.
class Notifier {
public:
    Notifier(WatcherView& view, Dialogs& dialogs) : view_(view), dialogs_(dialogs) {}

    // The answer of the box; None for a balloon or a kind outside the enumeration.
    NotificationAnswer Show(const QString& title, const QString& text, NotificationKind kind,
                            bool balloonsWanted);

private:
    WatcherView& view_;
    Dialogs& dialogs_;
};

} // namespace km
