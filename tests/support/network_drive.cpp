/*
 * Starts the sshfs harness script under python3 with the shared folder, the work folder and the
 * mount points, then reads the script's first output line to learn whether the mounts are ready or
 * refused. The script keeps running for the object's lifetime. The destructor closes its input to
 * make it unmount and stop, and kills it if it outlasts the wait.
 */
#include "support/network_drive.h"

#include <QDir>

namespace km::test {
namespace {

// Key generation, the server's start and two mounts.
constexpr int kMountWaitMs = 60000;

} // namespace

SshfsDrive::SshfsDrive(const QString& folder, const QString& work, const QStringList& mountPoints,
                       bool sshfsCaches) {
    QDir().mkpath(work);
    QStringList arguments{QStringLiteral(KM_SSHFS_SCRIPT)};
    if (sshfsCaches) {
        arguments << QStringLiteral("--sshfs-caches");
    }
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("/usr/bin/python3"),
                   arguments + QStringList{folder, work} + mountPoints);
    // A script that neither starts nor prints within the wait leaves mounted_ false and refusal_
    // empty, which reads as a plain failure.
    if (!process_.waitForStarted(kMountWaitMs) || !process_.waitForReadyRead(kMountWaitMs)) {
        return;
    }
    const QString line = QString::fromUtf8(process_.readLine()).trimmed();
    mounted_ = line == QStringLiteral("ready");
    if (line.startsWith(QStringLiteral("refused: "))) {
        // mid(9) drops the nine characters of the "refused: " prefix and keeps only the reason.
        refusal_ = line.mid(9);
    }
}

SshfsDrive::~SshfsDrive() {
    // Its input ends: it unmounts and stops the server.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(kMountWaitMs)) {
        process_.kill();
        process_.waitForFinished();
    }
}

} // namespace km::test
