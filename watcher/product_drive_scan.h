#pragma once

#include "platform/drives.h"

#include <QString>
#include <QStringList>

namespace km {

// The list of product drives with the saved one chosen, and the first drive found ("nincs"
// when there is none).
struct ProductDriveScan {
    QStringList drives;
    int savedItem = -1;
    QString first;
};

// The mounted drives that hold the product folder, in mount order.
ProductDriveScan ScanProductDrives(const MountTable& mounts, const QString& saved);

} // namespace km
