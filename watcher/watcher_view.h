#pragma once

#include "watcher/settings_choice.h"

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

    // The settings area: its values as shown and as the user left them, and whether it offers
    // to save or drop edits.
    virtual void ShowSettingsChoice(const SettingsChoice& choice) = 0;
    virtual SettingsChoice SettingsChoiceOnForm() = 0;
    virtual void ShowUnsavedEdits(bool edited) = 0;

    // The proxy panel: the two check boxes and the texts.
    virtual void ShowProxyFlags(bool proxy, bool automatic) = 0;
    virtual void ShowProxyTexts(const ProxyTexts& texts) = 0;
    virtual ProxyTexts ProxyTextsOnForm() = 0;
};

} // namespace km
