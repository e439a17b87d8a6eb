#pragma once

#include "watcher/watcher_view.h"

#include <QString>

#include <functional>

class QMenu;

namespace km {

// The watcher's icon in the system tray, with its menu and balloon messages.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;

    virtual void Show() = 0;
    // 0 nothing pending, 1 something pending.
    virtual void SetIconIndex(int index) = 0;
    virtual int IconIndex() const = 0;
    virtual void SetContextMenu(QMenu* menu) = 0;
    // True when a system tray is there and shows balloon messages.
    virtual bool SupportsMessages() const = 0;
    // A new balloon replaces the one shown before.
    virtual void ShowMessage(const QString& title, const QString& text, BalloonIcon icon,
                             int timeoutMs) = 0;
    // The user clicked a balloon; the user double-clicked the icon.
    virtual void SetHandlers(std::function<void()> balloonClicked,
                             std::function<void()> doubleClicked) = 0;
};

} // namespace km
