#pragma once

#include "files/file_descriptor.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
    // The account that runs the owner, and when it took the lock (its own machine's local
    // time, as text).
    QString account;
    QString since;
    // Grows with every take of the lock: an owner whose number the record no longer shows
    // has lost the lock to another one.
    quint64 generation = 0;

    bool IsEmpty() const { return pid == 0; }
    // "host, pid" for a log line.
    QString Describe() const;
    // This process on this machine.
    static InstallOwner Self();
};

// The lock of the installs into one product folder, seen by other processes, accounts and
// computers. A POSIX record lock on the lock file (NFS and SMB forward it to the server) plus
// an owner record in the same file: host, boot id, pid, start time, account, generation and a
// heartbeat that a thread moves while the lock is held, for file systems that keep record
// locks local to one machine (sshfs, NFS mounted with nolock). An owner is alive while its
// record lock is held or, on this machine, while its process runs the agent's program, or,
// on another machine, while its heartbeat moves. A dead owner's record is taken over.
//
// A take is decided by an exclusive create on the drive: the taker of generation g makes the
// claim file "<lock file>-<g>" beside the lock file, which only one of any number of
// computers can make, even where record locks stay local. The holder proves before each step
// that the record still shows its generation (StillHeld), so an owner that was stopped for
// longer than the stale limit and goes on finds its lock taken and stops.
class InstallLock {
public:
    static constexpr std::chrono::milliseconds kStaleAfter{15000};

    // lockPath: the lock file; made with the group's sharing when missing. staleAfter: how
    // long a heartbeat of another machine may stand still before its owner counts as dead.
    // agentProgram: the program name that an owner's process on this machine must run to
    // count as alive (this process's own when empty).
    explicit InstallLock(QString lockPath, std::chrono::milliseconds staleAfter = kStaleAfter,
                         QString agentProgram = {});
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    // Called in TryTake between judging the record and claiming the next generation, where
    // a test widens the race of two takers.
    void SetClaimHook(std::function<void()> hook) { claimHook_ = std::move(hook); }

    // Takes the lock unless an owner that is alive holds it; true when held. Never waits: an
    // owner of another machine whose heartbeat was not seen standing still for staleAfter
    // yet counts as alive, so call again (each call watches on). Throws km::Error when the
    // lock file cannot be made, opened or written, with the file and the system's reason.
    bool TryTake();
    bool Held() const { return fd_.Valid() && held_; }
    // Reads the record afresh: true while it still names this owner and its generation.
    // False once another owner took the lock over (Holder() then says who); the heartbeat
    // stops and Release leaves the record alone.
    bool StillHeld();
    // This owner's generation while held.
    quint64 Generation() const { return self_.generation; }
    // True while an owner that is alive holds the lock (Holder() then says who), without
    // taking it: for the waits of a window. Watches heartbeats as TryTake does. Throws as
    // TryTake.
    bool HeldElsewhere();
    // The owner that kept the last TryTake from taking the lock.
    const InstallOwner& Holder() const { return holder_; }
    // True when the holder of another machine has been seen beating for longer than
    // staleAfter: a long install, or a record that someone keeps alive by hand.
    bool HolderBeatsLong() const;
    // Clears the owner record, unless another owner took it over, and lets go of the lock;
    // the lock file stays (removing it would let two processes lock two different files).
    void Release();

    // The owner record of the lock file open as fd, as every look reads it: empty when the
    // file is.
    static InstallOwner ReadRecordAt(int fd);

private:
    void Open();
    InstallOwner ReadOwner() const;
    bool OwnerAlive(const InstallOwner& owner);
    bool IsAgentOfThisMachine(const InstallOwner& owner) const;
    bool IsSelf(const InstallOwner& owner) const;
    quint64 HighestClaim() const;
    bool Claim(quint64 generation) const;
    void RemoveClaimsBelow(quint64 generation) const;
    QString ClaimPath(quint64 generation) const;
    void WriteRecord();
    void StopHeartbeat();
    void Beat();

    QString path_;
    std::chrono::milliseconds staleAfter_;
    QString agentProgram_;
    FileDescriptor fd_;
    bool held_ = false;
    bool recordLock_ = false;
    InstallOwner self_;
    InstallOwner holder_;
    // The heartbeat of another machine's owner as last seen, since when it stands still, and
    // since when this owner has been watched at all.
    quint64 watchedBeat_ = 0;
    QString watchedOwner_;
    std::chrono::steady_clock::time_point watchedSince_;
    std::chrono::steady_clock::time_point watchedFirst_;

    std::thread heartbeat_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    // Set by the heartbeat when it finds the record taken over.
    std::atomic<bool> lost_{false};
    std::function<void()> claimHook_;
};

} // namespace km
