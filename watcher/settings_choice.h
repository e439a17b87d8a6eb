#pragma once

#include <QString>
#include <QStringList>

namespace km {

// The settings area's values as the user sees and edits them.
struct SettingsChoice {
    bool autostart = true;
    // Item of the period list ("4 hetente", "2 hetente", "hetente", "napota"); -1 for none.
    int periodItem = -1;
    // Item of the mode list (mode - 1); -1 for none.
    int modeItem = -1;
    QString downloadFolder;
    QString backupFolder;
    bool backup = false;
    // The product drives offered, and the one chosen (-1 for none).
    QStringList drives;
    int driveItem = -1;

    QString ChosenDrive() const { return driveItem >= 0 ? drives.value(driveItem) : QString(); }
};

// The proxy panel's boxes, the password in clear text.
struct ProxyTexts {
    QString server;
    QString port;
    QString user;
    QString password;
};

} // namespace km
