// The install lock between two computers on one sshfs drive, each with a mount of its own:
// sshfs keeps record locks on the machine that takes them, so another computer sees only the
// owner record and its heartbeat. The owner (platform_peer, in a UTS namespace under a host name
// of its own) holds the lock through one mount; this process watches through the other. The
// mounts keep sshfs's caches, which answer a descriptor kept open with what it read up to 20 s
// before: a live owner must still never count as dead.
#include "peer_process.h"
#include "platform/install_lock.h"
#include "support/network_drive.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace km {
namespace {

TEST(NetworkInstallLockTest, HeartbeatOfAnotherComputerThroughItsOwnMount) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting sshfs for other accounts and a host name of its own need root";
    }
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const QString base = test::Folder(dir);
    QDir().mkpath(base + "drive");
    const test::SshfsDrive drive(base + "drive/", base + "ssh/", {base + "gepA/", base + "gepB/"},
                                 true);
    if (!drive.Refusal().isEmpty()) {
        GTEST_SKIP() << drive.Refusal().toStdString();
    }
    ASSERT_TRUE(drive.Mounted());
    test::PeerProcess owner("unshare",
                            {"--uts", "--", "sh", "-c", "hostname gep-a && exec \"$0\" \"$@\"",
                             test::PeerProgram(), "installlock", base + "gepA/zar"});
    ASSERT_TRUE(owner.WaitForLine("locked")) << owner.Lines().join('\n').toStdString();

    // Longer than the owner's beat (3 s), shorter than sshfs keeps what it once read (20 s).
    constexpr std::chrono::milliseconds kStale{6000};
    InstallLock lock(base + "gepB/zar", kStale);
    QElapsedTimer watched;
    watched.start();
    while (watched.elapsed() < 3 * kStale.count()) {
        ASSERT_FALSE(lock.TryTake()) << "taken after " << watched.elapsed() << " ms";
        EXPECT_EQ(lock.Holder().host, "gep-a");
        QThread::msleep(500);
    }
    // Killed, its heartbeat stands still: dead once that has lasted kStale here.
    owner.KillHard();
    watched.restart();
    EXPECT_TRUE(test::SpinUntil([&] { return lock.TryTake(); }, int(3 * kStale.count())));
    EXPECT_GE(watched.elapsed(), kStale.count() - 4000);
    lock.Release();
}

} // namespace
} // namespace km
