#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace km {

// Who holds an install lock, as its owner record says.
struct InstallOwner {
    QString host;
    QString bootId;
    qint64 pid = 0;
    // The process's start in clock ticks after boot (/proc/<pid>/stat), so that a pid used
    // again by another process does not pass for the owner.
    quint64 startTime = 0;
    // Grows while the owner lives (its heartbeat).
    quint64 beat = 0;

    bool IsEmpty() const { return pid == 0; }
    // "host, pid" for a log line.
    QString Describe() const;
    // This process on this machine.
    static InstallOwner Self();
};

// The lock of the installs into one product folder, seen by other processes, accounts and
// computers. A POSIX record lock on the lock file (NFS and SMB forward it to the server) plus
// an owner record in the same file: host, boot id, pid, start time and a heartbeat that a
// thread moves while the lock is held, for file systems that keep record locks local to one
// machine (sshfs, NFS mounted with nolock). An owner is alive while its record lock is held
// or, on this machine, while its process runs, or, on another machine, while its heartbeat
// moves. A dead owner's record is taken over.
class InstallLock {
public:
    static constexpr std::chrono::milliseconds kStaleAfter{15000};

    // lockPath: the lock file; made readable and writable for the folder's group when
    // missing. staleAfter: how long a heartbeat of another machine may stand still before
    // its owner counts as dead.
    explicit InstallLock(QString lockPath, std::chrono::milliseconds staleAfter = kStaleAfter);
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    // Takes the lock unless an owner that is alive holds it; true when held. Never waits: an
    // owner of another machine whose heartbeat was not seen standing still for staleAfter
    // yet counts as alive, so call again (each call watches on). Throws km::Error when the
    // lock file cannot be made, opened or written, with the file and the system's reason.
    bool TryTake();
    bool Held() const { return fd_ >= 0 && held_; }
    // True while an owner that is alive holds the lock (Holder() then says who), without
    // taking it: for the waits of a window. Watches heartbeats as TryTake does. Throws as
    // TryTake.
    bool HeldElsewhere();
    // The owner that kept the last TryTake from taking the lock.
    const InstallOwner& Holder() const { return holder_; }
    // Clears the owner record and lets go of the lock; the lock file stays (removing it would
    // let two processes lock two different files).
    void Release();

private:
    void Open();
    InstallOwner ReadOwner() const;
    bool OwnerAlive(const InstallOwner& owner);
    void WriteRecord();
    void Beat();

    QString path_;
    std::chrono::milliseconds staleAfter_;
    int fd_ = -1;
    bool held_ = false;
    bool recordLock_ = false;
    InstallOwner self_;
    InstallOwner holder_;
    // The heartbeat of another machine's owner as last seen, and since when it stands still.
    quint64 watchedBeat_ = 0;
    QString watchedOwner_;
    std::chrono::steady_clock::time_point watchedSince_;

    std::thread heartbeat_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
};

} // namespace km
