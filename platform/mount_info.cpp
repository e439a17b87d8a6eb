/*
 * Reads mountinfo text into MountEntry records and decides the drive type of a mount.
 * ParseMountInfo splits each line on blanks, finds the "-" separator and takes the device number,
 * mount point, file system type and source, with octal escapes resolved. ClassifyMount decides by
 * file system type first. Otherwise it finds the block device under sysRoot (taking the device
 * from the source when the mount reports major 0), climbs from a partition to its disk, and reads
 * the disk's name and removable flag.
 */
#include "platform/mount_info.h"

#include "files/whole_io.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace km {
namespace {

// mountinfo writes blank, tab, newline and backslash in paths as three octal digits.
QString Unescape(const QByteArray& field) {
    // Example: "/mnt/my\040disk" gives "/mnt/my disk", since octal 040 is the blank. A backslash
    // followed by anything other than three digits 0 to 7 is kept as it stands.
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = true;
            for (const char d : digits) {
                ok = ok && d >= '0' && d <= '7';
            }
            if (ok) {
                out.append(static_cast<char>(digits.toInt(nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    return QFile::decodeName(out);
}

// Matched against the type field exactly, so "fuse.sshfs" and "sshfs" are different entries. The
// set is built once.
const QSet<QString>& RemoteFileSystems() {
    static const QSet<QString> names{QStringLiteral("nfs"),       QStringLiteral("nfs4"),
                                     QStringLiteral("cifs"),      QStringLiteral("smb3"),
                                     QStringLiteral("smbfs"),     QStringLiteral("ncpfs"),
                                     QStringLiteral("afs"),       QStringLiteral("ceph"),
                                     QStringLiteral("9p"),        QStringLiteral("fuse.sshfs"),
                                     QStringLiteral("glusterfs"), QStringLiteral("fuse.glusterfs"),
                                     QStringLiteral("davfs"),     QStringLiteral("fuse.davfs2")};
    return names;
}

// An empty string when the file cannot be read or is longer than kMaxSysValue, so a comparison
// with "1" then fails.
QString ReadSysValue(const QString& path) {
    // A sysfs value is one short line.
    constexpr size_t kMaxSysValue = 4096;
    std::string value;
    if (ReadFileBounded(QFile::encodeName(path).toStdString(), value, kMaxSysValue) != 0) {
        return {};
    }
    return QString::fromLatin1(QByteArray::fromStdString(value)).trimmed();
}

} // namespace

QList<MountEntry> ParseMountInfo(const QByteArray& text) {
    QList<MountEntry> mounts;
    // Example line: "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw". Six fixed
    // fields come before the optional ones, so "-" sits at index 6 or later. Two more fields must
    // follow it for the type and the source.
    for (const QByteArray& line : text.split('\n')) {
        // id parent major:minor root mount-point options [optional fields...] - type source ...
        const QList<QByteArray> fields = line.simplified().split(' ');
        const qsizetype separator = fields.indexOf(QByteArrayLiteral("-"));
        if (separator < 6 || separator + 2 >= fields.size()) {
            continue;
        }
        // "major:minor" must split into two numbers that both parse, or the line is skipped.
        const QList<QByteArray> device = fields[2].split(':');
        bool majorOk = false;
        bool minorOk = false;
        MountEntry mount;
        if (device.size() == 2) {
            mount.major = device[0].toUInt(&majorOk);
            mount.minor = device[1].toUInt(&minorOk);
        }
        if (!majorOk || !minorOk) {
            continue;
        }
        mount.mountPoint = Unescape(fields[4]);
        mount.fileSystem = Unescape(fields[separator + 1]);
        mount.source = Unescape(fields[separator + 2]);
        mounts.append(mount);
    }
    return mounts;
}

DriveType ClassifyMount(const MountEntry& mount, const QString& sysRoot) {
    const QString& type = mount.fileSystem;
    if (RemoteFileSystems().contains(type)) {
        return DriveType::Remote;
    }
    if (type == u"tmpfs" || type == u"ramfs") {
        return DriveType::Ram;
    }
    if (type == u"iso9660" || type == u"udf") {
        return DriveType::Optical;
    }
    unsigned major = mount.major;
    unsigned minor = mount.minor;
    // File systems such as btrfs report an anonymous device; the source names the real one.
    struct stat sourceInfo {};
    // Only a source under /dev/ that is really a block device replaces the anonymous device
    // number. Otherwise major stays 0 and the mount counts as Other.
    if (major == 0 && mount.source.startsWith(u"/dev/") &&
        ::stat(QFile::encodeName(mount.source).constData(), &sourceInfo) == 0 &&
        S_ISBLK(sourceInfo.st_mode)) {
        major = ::major(sourceInfo.st_rdev);
        minor = ::minor(sourceInfo.st_rdev);
    }
    // Example: with sysRoot "/sys" and device 8:1, this looks at "/sys/dev/block/8:1", a link to
    // the device's folder.
    const QFileInfo link(QStringLiteral("%1/dev/block/%2:%3").arg(sysRoot).arg(major).arg(minor));
    if (major == 0 || !link.exists()) {
        return DriveType::Other;
    }
    // Resolving the link gives the device's real folder, whose parent is its disk when it is a
    // partition.
    QString device = link.canonicalFilePath();
    // A partition's flags live with its disk, one folder up.
    if (QFileInfo::exists(device + QStringLiteral("/partition"))) {
        device = QFileInfo(device).path();
    }
    const QString disk = QFileInfo(device).fileName();
    // The disk's name is checked after the climb, so a partition is judged by its disk's name.
    if (disk.startsWith(u"sr")) {
        return DriveType::Optical;
    }
    // An external USB hard disk reports 0 and counts as fixed, as on Windows.
    if (ReadSysValue(device + QStringLiteral("/removable")) == u"1") {
        return DriveType::Removable;
    }
    return DriveType::Fixed;
}

} // namespace km
