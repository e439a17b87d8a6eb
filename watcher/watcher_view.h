#pragma once

#include <QString>

namespace km {

// Balloon icon of a notification kind.
enum class BalloonIcon { Information, Warning, Critical };

// What the watcher's logic asks of its main window and tray icon.
class WatcherView {
public:
    virtual ~WatcherView() = default;

    // The top rows.
    virtual void SetOwnVersionText(const QString& text) = 0;
    virtual void SetInstalledVersionText(const QString& text) = 0;
    virtual void SetAvailableVersionText(const QString& text) = 0;
    virtual void SetNextCheckText(const QString& text) = 0;

    // The tray icon: 0 nothing pending, 1 something pending.
    virtual void ShowTrayIcon() = 0;
    virtual void SetTrayIconIndex(int index) = 0;
    // True when a system tray is there and shows balloon messages.
    virtual bool TraySupportsBalloons() = 0;
    virtual void ShowBalloon(const QString& title, const QString& text, BalloonIcon icon,
                             int timeoutMs) = 0;

    // The main window.
    virtual bool IsWindowShown() = 0;
    virtual void ShowFromTray() = 0;
    virtual void HideToTray() = 0;
    // Closes the window for good; the program ends.
    virtual void CloseForQuit() = 0;

    // The settings area.
    virtual void LoadSettingsIntoForm() = 0;
    virtual void LoadProxyIntoForm() = 0;
    virtual bool ProductDriveSelected() = 0;
    virtual bool BackupChecked() = 0;
};

} // namespace km
