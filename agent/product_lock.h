#pragma once

#include "platform/install_lock.h"

#include <QString>

#include <memory>

namespace km {

// The install lock of the product folder as the agent takes it (JournalPlace::LockFile). One
// object follows one folder across a run and the window's polls, so a heartbeat of another
// machine is watched over time.
class ProductLock {
public:
    // The lock of productFolder (trailing '/'), a new one when the folder changed.
    static ProductLock& For(std::unique_ptr<ProductLock>& slot, const QString& productFolder);

    explicit ProductLock(const QString& productFolder);

    // Takes the lock, making the product folder's hidden folder when missing. False while
    // another place installs. Throws km::Error with the file and the system's reason.
    bool TryTake();
    // True while another place installs, without taking the lock; false while nothing was
    // ever locked there.
    bool HeldElsewhere();
    // Who holds it, for a log line: "host, pid".
    QString Holder() const;
    void Release() { lock_.Release(); }

private:
    QString folder_;
    InstallLock lock_;
};

// Holds a taken lock until the end of a scope.
class ProductLockHeld {
public:
    explicit ProductLockHeld(ProductLock& lock) : lock_(lock) {}
    ~ProductLockHeld() { lock_.Release(); }
    ProductLockHeld(const ProductLockHeld&) = delete;
    ProductLockHeld& operator=(const ProductLockHeld&) = delete;

private:
    ProductLock& lock_;
};

} // namespace km
