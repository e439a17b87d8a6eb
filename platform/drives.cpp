#include "platform/drives.h"

#include "files/whole_io.h"
#include "platform/mount_info.h"
#include "shared/contract_helpers.h"

#include <QFile>
#include <QMap>

namespace km {

namespace {

// Far above the table of any machine, with thousands of mounts.
constexpr size_t kMaxMountTable = 64 << 20;

} // namespace

SystemMountTable::SystemMountTable(QString mountInfoPath, QString sysRoot)
    : path_(std::move(mountInfoPath)), sysRoot_(std::move(sysRoot)) {}

QList<Drive> SystemMountTable::Drives() const {
    std::string table;
    if (ReadFileBounded(QFile::encodeName(path_).toStdString(), table, kMaxMountTable) != 0) {
        return {};
    }
    // A later mount on the same point hides the earlier one; the map keeps path order.
    QMap<QString, Drive> byRoot;
    for (const MountEntry& mount : ParseMountInfo(QByteArray::fromStdString(table))) {
        QString root = mount.mountPoint;
        if (!root.endsWith(u'/')) {
            root += u'/';
        }
        byRoot.insert(root, Drive{root, ClassifyMount(mount, sysRoot_)});
    }
    return byRoot.values();
}

QList<QString> ProductDriveRoots(const MountTable& table) {
    QList<QString> roots;
    for (const Drive& drive : table.Drives()) {
        if ((drive.type == DriveType::Fixed || drive.type == DriveType::Remote) &&
            !ProductFolderOnDrive(drive.root).isEmpty()) {
            roots.append(drive.root);
        }
    }
    return roots;
}

} // namespace km
