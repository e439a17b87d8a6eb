/*
 * Tests the instance lock and the system launcher with the platform_peer helper. The lock tests
 * check that a lock held by a peer blocks this process only while that peer lives, and that
 * distinct names are separate locks. The launcher tests start the peer in args mode and read back
 * the report it writes, and they check that unusable paths throw Error.
 */
#include "peer_process.h"
#include "platform/instance_lock.h"
#include "platform/launcher.h"
#include "shared/contract_helpers.h"
#include "shared/error.h"
#include "shared/protocol.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace km {
namespace {

using test::PeerProcess;
using test::SpinUntil;

TEST(InstanceLockTest, HeldOnlyWhileItsProcessLives) {
    auto holder =
        std::make_unique<PeerProcess>(QStringList{QStringLiteral("lock"), kWatcherInstanceName});
    // Waiting for the locked line ensures the peer holds the lock before this process tries for
    // it.
    ASSERT_TRUE(holder->WaitForLine(QStringLiteral("locked")));
    EXPECT_EQ(InstanceLock::TryAcquire(kWatcherInstanceName), nullptr);

    // A crashed watcher leaves nothing behind that blocks the next start.
    holder->KillHard();
    // After KillHard the lock must be free at once, with no stale leftover to clear.
    auto lock = InstanceLock::TryAcquire(kWatcherInstanceName);
    ASSERT_NE(lock, nullptr);

    PeerProcess second({QStringLiteral("lock"), kWatcherInstanceName});
    // Exit code 6 with the single line busy is what the peer's lock mode reports when the lock is
    // taken, here by this process.
    EXPECT_EQ(second.WaitForExit(), 6);
    EXPECT_EQ(second.Lines(), QStringList{QStringLiteral("busy")});

    // Resetting the pointer releases the lock for the next acquire.
    lock.reset();
    EXPECT_NE(InstanceLock::TryAcquire(kWatcherInstanceName), nullptr);
}

TEST(InstanceLockTest, NamesAreKeptApart) {
    const auto first = InstanceLock::TryAcquire(QStringLiteral("a/b"));
    ASSERT_NE(first, nullptr);
    // a/b and a_b are separate locks, while a second try on a/b fails as long as first holds it.
    EXPECT_NE(InstanceLock::TryAcquire(QStringLiteral("a_b")), nullptr);
    EXPECT_EQ(InstanceLock::TryAcquire(QStringLiteral("a/b")), nullptr);
}

// What the started program reported about itself, one "key=value" per line.
QStringList ReadReport(const QString& path) {
    // Waits up to SpinUntil's default ten seconds. The peer writes under a .part name and then
    // renames the file, so once the path exists its content is whole.
    if (!SpinUntil([&] { return QFileInfo::exists(path); })) {
        return {};
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

TEST(LauncherTest, RestartArgumentArrivesAsOneArgumentInADetachedProcess) {
    test::TempDir dir;
    const QString report = Folder(dir) + QStringLiteral("report");
    SystemLauncher().Start(test::PeerProgram(), {QStringLiteral("args"), report, kArgRestart,
                                                 QStringLiteral("\"quoted\" $HOME; `x` *")});
    const QStringList lines = ReadReport(report);
    // The report has pid, own-session and stdin-null lines, then one arg line per argument after
    // the report path, so two arguments give five lines.
    ASSERT_EQ(lines.size(), 5) << lines.join(u'|').toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("own-session=yes"));
    EXPECT_EQ(lines[2], QStringLiteral("stdin-null=yes"));
    EXPECT_EQ(lines[3], QStringLiteral("arg=rejtve restart"));
    EXPECT_EQ(lines[4], QStringLiteral("arg=\"quoted\" $HOME; `x` *"));

    // Nobody waits for it, yet it leaves no zombie behind.
    const QString proc = QStringLiteral("/proc/") + lines[0].mid(4);
    EXPECT_TRUE(SpinUntil([&] { return !QFileInfo::exists(proc); }));
}

TEST(LauncherTest, MissingOrNonExecutableFileIsAnError) {
    test::TempDir dir;
    const QString plain = Folder(dir) + QStringLiteral("KMletolto");
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(plain).constData(), 0644), 0);

    // A missing path, a file without execute permission and a folder each throw Error.
    EXPECT_THROW(SystemLauncher().Start(Folder(dir) + QStringLiteral("missing"), {}), Error);
    EXPECT_THROW(SystemLauncher().Start(plain, {}), Error);
    EXPECT_THROW(SystemLauncher().Start(Folder(dir), {}), Error);
}

} // namespace
} // namespace km
