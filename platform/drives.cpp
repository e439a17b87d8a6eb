#include "platform/drives.h"

#include "platform/mount_info.h"
#include "shared/contract_helpers.h"

#include <QFile>
#include <QMap>

namespace km {

SystemMountTable::SystemMountTable(QString mountInfoPath, QString sysRoot)
    : path_(std::move(mountInfoPath)), sysRoot_(std::move(sysRoot)) {}

QList<Drive> SystemMountTable::Drives() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // A later mount on the same point hides the earlier one; the map keeps path order.
    QMap<QString, Drive> byRoot;
    for (const MountEntry& mount : ParseMountInfo(file.readAll())) {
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
