#include "watcher/product_drive_scan.h"

#include "shared/keys.h"

namespace km {

ProductDriveScan ScanProductDrives(const MountTable& mounts, const QString& saved) {
    ProductDriveScan scan;
    scan.first = kNo;
    for (const QString& root : ProductDriveRoots(mounts)) {
        if (scan.first == kNo) {
            scan.first = root;
        }
        // A drive edited by hand may lack its trailing separator.
        if ((root == saved || root == saved + u'/') && scan.savedItem < 0) {
            scan.savedItem = static_cast<int>(scan.drives.size());
        }
        scan.drives.append(root);
    }
    return scan;
}

} // namespace km
