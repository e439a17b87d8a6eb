#pragma once

#include "platform/dialogs.h"

#include <QString>

namespace km {

// A folder of autostart entries. The machine's folder is only ever opened; a user's own folder
// is made when the first entry is written, and holds no entries while it does not exist.
struct AutostartFolder {
    // Converts from a path so that a machine's folder reads as just its path.
    AutostartFolder(QString folderPath = QStringLiteral("/etc/xdg/autostart"),
                    bool isUsersOwn = false)
        : path(std::move(folderPath)), usersOwn(isUsersOwn) {}

    QString path;
    bool usersOwn;
};

// The system autostart entries (.desktop files in the autostart folder) that stand in for the
// values of the machine's Run key. When the folder cannot be opened each operation shows
// "nem sikerült megtaláni a registry Run bejegyzését".
class AutostartEntries {
public:
    explicit AutostartEntries(Dialogs& dialogs, AutostartFolder folder = {});

    // True when the entry exists, and also when the folder cannot be opened.
    bool HasRunEntry(const QString& name);
    // Writes the entry starting the quoted executable path followed by " auto"; an existing
    // entry is left unchanged. Throws km::Error when the entry cannot be written.
    void AddRunEntry(const QString& name, const QString& executablePath);
    // Deletes the entry when it exists; a failed delete passes silently.
    void RemoveRunEntry(const QString& name);

private:
    // Shows the message when the folder cannot be opened.
    bool FolderOpens();
    QString EntryPath(const QString& name) const;

    Dialogs& dialogs_;
    AutostartFolder folder_;
};

} // namespace km
