#pragma once

#include <QList>
#include <QString>

namespace km {

enum class DriveType { Fixed, Remote, Removable, Optical, Ram, Other };

// One mounted file system; the root is the mount point with a trailing '/'.
struct Drive {
    QString root;
    DriveType type = DriveType::Other;
};

// The mounted file systems in path order.
class MountTable {
public:
    virtual ~MountTable() = default;
    virtual QList<Drive> Drives() const = 0;
};

// Reads /proc/self/mountinfo (or the given file in that format) and tells each drive's type
// from its file system and block device (looked up under sysRoot).
class SystemMountTable final : public MountTable {
public:
    explicit SystemMountTable(QString mountInfoPath = QStringLiteral("/proc/self/mountinfo"),
                              QString sysRoot = QStringLiteral("/sys"));
    QList<Drive> Drives() const override;

private:
    QString path_;
    QString sysRoot_;
};

// The roots of the fixed and remote drives that hold a folder named "KORMALVA" in any letter
// case, in the table's order.
QList<QString> ProductDriveRoots(const MountTable& table);

} // namespace km
