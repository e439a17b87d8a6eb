#pragma once

#include "agent/install_journal.h"
#include "platform/install_lock.h"

#include <QString>

#include <chrono>
#include <memory>

namespace km {

// The install lock of the product folder as the agent takes it (JournalPlace::LockFile). One
// object follows one folder across a run and the window's polls, so a heartbeat of another
// machine is watched over time.
class ProductLock {
public:
    // The lock of productFolder (trailing '/'), a new one when the folder changed.
    // stepHook is told of the lock step ("lock", 0) in a take.
    static ProductLock& For(std::unique_ptr<ProductLock>& slot, const QString& productFolder,
                            std::chrono::milliseconds staleAfter = InstallLock::kStaleAfter,
                            const InstallJournal::StepHook& stepHook = {});

    explicit ProductLock(const QString& productFolder,
                         std::chrono::milliseconds staleAfter = InstallLock::kStaleAfter,
                         const InstallJournal::StepHook& stepHook = {});

    // Takes the lock, making the product folder's hidden folder when missing. False while
    // another place installs. Throws km::Error with the file and the system's reason.
    bool TryTake();
    // True while another place installs, without taking the lock; false while nothing was
    // ever locked there.
    bool HeldElsewhere();
    // Who holds it, for a log line: "host, pid".
    QString Holder() const;
    // Who holds it and since when, for the window and the log: host, account, process and
    // the time it was taken.
    QString HolderDetails() const;
    // True once the holder of another machine has been seen beating for longer than the
    // stale limit.
    bool HolderBeatsLong() const { return lock_.HolderBeatsLong(); }
    // The proof of ownership an install's journal asks for before each step.
    InstallJournal::Owner JournalOwner();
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
