/*
 * Tests ReplaceExecutable, which writes a source file over a target program. The result must match
 * the source byte for byte, stay executable, leave no temporary file in the folder and not disturb
 * a process already running the old file. Failure cases run in a forked child that may drop to
 * "nobody", so folder permissions apply as for an ordinary user.
 */
#include "peer_process.h"
#include "platform/executable_replace.h"
#include "shared/error.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace km {
namespace {

using test::ReadBytes;
using test::WriteBytes;

// Includes hidden and system entries, so a leftover temporary file would show up.
QStringList FolderEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// The error text of the replace, or empty when it succeeded. Runs in a child process that
// drops to the ordinary account "nobody" when the test runs as root, so that folder
// permissions hold as they do for a user.
std::string ReplaceAsOrdinaryAccount(const QString& source, const QString& target) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    // The child reports through the pipe and ends with _exit, so no test-framework teardown or
    // atexit handler runs in it.
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string result;
        const passwd* nobody = ::getpwnam("nobody");
        // setgroups and setgid must precede setuid, since after setuid the process may no longer
        // change them; a non-root test keeps its own account.
        if (::geteuid() == 0 && (nobody == nullptr || ::setgroups(0, nullptr) != 0 ||
                                 ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) {
            result = "cannot drop privileges";
        } else {
            try {
                ReplaceExecutable(source, target);
            } catch (const Error& e) {
                result = e.what();
            }
        }
        (void)!::write(pipeFds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // The parent closed its write end first, so read returns 0 once the child exits, ending the
    // loop.
    std::string result;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        result.append(buffer, std::size_t(got));
    }
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    // Empty when ReplaceExecutable threw nothing.
    return result;
}

TEST(ReplaceExecutableTest, ReplacesARunningProgramWhole) {
    test::TempDir dir;
    const QString target = Folder(dir) + QStringLiteral("KMletolto");
    ASSERT_TRUE(QFile::copy(test::PeerProgram(), target));
    ASSERT_TRUE(
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString held = Folder(dir) + QStringLiteral("held");
    WriteBytes(held, "x");
    QProcess running;
    running.start(target, {QStringLiteral("hold"), held});
    // Waiting for output ensures the program is running before its file is replaced.
    ASSERT_TRUE(running.waitForReadyRead(10000));

    const QString source = Folder(dir) + QStringLiteral("new");
    // 3 << 20 is 3 MiB, plus "end", so a truncated copy would differ at the tail.
    WriteBytes(source, QByteArray(3 << 20, 'n') + "end");
    ReplaceExecutable(source, target);

    EXPECT_EQ(ReadBytes(target), ReadBytes(source));
    EXPECT_TRUE(QFileInfo(target).isExecutable());
    EXPECT_EQ(
        FolderEntries(Folder(dir)),
        (QStringList{QStringLiteral("KMletolto"), QStringLiteral("held"), QStringLiteral("new")}));
    // The old program runs on from its own copy.
    EXPECT_EQ(running.state(), QProcess::Running);
    // Closing stdin lets the "hold" peer finish; exit code 0 shows the old program kept working.
    running.closeWriteChannel();
    ASSERT_TRUE(running.waitForFinished(10000));
    EXPECT_EQ(running.exitCode(), 0);
}

TEST(ReplaceExecutableTest, FailureLeavesTheTargetAndNoTemporaryFile) {
    test::TempDir dir;
    const QString base = Folder(dir);
    // 0755 lets "nobody" enter the temp folder; locked becomes 0555 below, so files in it can be
    // read but none created.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const QString locked = base + QStringLiteral("locked/");
    ASSERT_TRUE(QDir().mkdir(locked));
    const QString source = base + QStringLiteral("new");
    WriteBytes(source, "new program");
    ASSERT_EQ(::chmod(QFile::encodeName(source).constData(), 0644), 0);
    const QString target = locked + QStringLiteral("KMletolto");
    WriteBytes(target, "old program");
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);

    const struct {
        const char* name;
        QString source;
        std::string expected;
    } cases[] = {
        {"missing source", base + QStringLiteral("missing"),
         "Cannot open file \"" + (base + QStringLiteral("missing")).toStdString() + "\". "},
        {"folder the account cannot write", source,
         "Cannot create file \"" + target.toStdString() + "\". "},
    };
    for (const auto& row : cases) {
        EXPECT_THAT(ReplaceAsOrdinaryAccount(row.source, target), testing::StartsWith(row.expected))
            << row.name;
        EXPECT_EQ(ReadBytes(target), "old program") << row.name;
        EXPECT_EQ(FolderEntries(locked), QStringList{QStringLiteral("KMletolto")}) << row.name;
    }
    // Restores write access so TempDir can remove the folder.
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0755), 0);
}

} // namespace
} // namespace km
