#pragma once

#include "platform/drives.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace km {

// One line of a mountinfo file, escapes (\040 and the like) resolved.
struct MountEntry {
    QString mountPoint;
    QString fileSystem;
    QString source;
    unsigned major = 0;
    unsigned minor = 0;
};

// The lines of a mountinfo text in file order; malformed lines are skipped.
QList<MountEntry> ParseMountInfo(const QByteArray& text);

// The drive type of a mount: by file system for remote, RAM and optical media, else by the
// block device's entries under sysRoot: removable media by the disk's removable flag, every
// other disk (an external USB hard disk included) fixed.
DriveType ClassifyMount(const MountEntry& mount, const QString& sysRoot);

} // namespace km
