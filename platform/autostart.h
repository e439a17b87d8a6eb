#pragma once

#include "platform/dialogs.h"

#include <QString>

namespace km {

// The system autostart entries (.desktop files in the autostart folder) that stand in for the
// values of the machine's Run key. When the folder cannot be opened each operation shows
// "nem sikerült megtaláni a registry Run bejegyzését".
class AutostartEntries {
public:
    explicit AutostartEntries(Dialogs& dialogs,
                              QString folder = QStringLiteral("/etc/xdg/autostart"));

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
    QString folder_;
};

} // namespace km
