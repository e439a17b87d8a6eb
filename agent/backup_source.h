#pragma once

#include "files/file_descriptor.h"

#include <QString>

namespace km {

// A backup of the product folder chosen for a restore. It is opened once, without following
// a link, and held open until the restore ends, so that what was tested is what is unpacked,
// whatever another member puts at its name meanwhile.
class BackupSource {
public:
    // The backup that wanted names: a path (holding '/'), a file name in backupFolder (ending
    // in ".zip"), or a version, for which "ElozoMentes_<version>.zip" (a version this system
    // installed) or else "ElozoMentes<version>.zip" in backupFolder is taken. Throws km::Error
    // with the reason when there is none or it cannot be opened as a regular file.
    static BackupSource Open(const QString& wanted, const QString& backupFolder);

    // Reads every entry and checks its data, that no name leads out of the product folder,
    // and that the archive is a backup of a product folder whose version agrees with the
    // backup's name. Throws km::Error with the reason; nothing is written.
    void Test();

    // The backup as the administrator named it, for log lines.
    const QString& Path() const { return path_; }
    // The name under which the archive component opens exactly the file opened here.
    QString ArchivePath() const;
    // The product version the backup holds (without the installed marker), known after Test;
    // "xxx" for a product folder without a readable version.
    const QString& Version() const { return version_; }

private:
    BackupSource(QString path, FileDescriptor file);

    QString path_;
    FileDescriptor file_;
    QString version_;
};

} // namespace km
