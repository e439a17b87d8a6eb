#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace km::test {

// A folder of this machine served by a loopback sshd and mounted with sshfs on mount points of
// its own, each a mount of its own as on another computer (tests/e2e/harness/sshfs_drive.py);
// unmounted and stopped when destroyed. Without sshfs's directory cache, as the README asks of
// a shared product drive, unless sshfsCaches: then another mount's changes show up to 20 s late.
class SshfsDrive {
public:
    SshfsDrive(const QString& folder, const QString& work, const QStringList& mountPoints,
               bool sshfsCaches = false);
    ~SshfsDrive();
    SshfsDrive(const SshfsDrive&) = delete;
    SshfsDrive& operator=(const SshfsDrive&) = delete;
    // Empty once mounted or on a failure, else why the machine refuses (the case is skipped).
    const QString& Refusal() const { return refusal_; }
    bool Mounted() const { return mounted_; }

private:
    QProcess process_;
    QString refusal_;
    bool mounted_ = false;
};

} // namespace km::test
