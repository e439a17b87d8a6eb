#include "agent/product_lock.h"

#include "agent/journal_place.h"

#include <QFileInfo>

namespace km {

ProductLock& ProductLock::For(std::unique_ptr<ProductLock>& slot, const QString& productFolder) {
    if (!slot || slot->folder_ != productFolder) {
        slot = std::make_unique<ProductLock>(productFolder);
    }
    return *slot;
}

ProductLock::ProductLock(const QString& productFolder)
    : folder_(productFolder), lock_(JournalPlace(productFolder).LockFile()) {}

bool ProductLock::TryTake() {
    JournalPlace(folder_).EnsureHiddenFolder();
    return lock_.TryTake();
}

bool ProductLock::HeldElsewhere() {
    if (!QFileInfo::exists(JournalPlace(folder_).LockFile())) {
        return false;
    }
    return lock_.HeldElsewhere();
}

QString ProductLock::Holder() const {
    return lock_.Holder().Describe();
}

} // namespace km
