// A set of files published together: whatever fails or is killed, the folder ends with all of
// the old files or all of the new ones, once the next set (or Complete) has run.
#include "files/file_set.h"
#include "support/accounts.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace km::test {
namespace {

// Everything a folder holds, hidden names included: a file's bytes, "-> target" for a link,
// "<folder>" for a folder, "<other>" for anything else.
QMap<QString, QByteArray> Snapshot(const QString& folder) {
    QMap<QString, QByteArray> entries;
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                            QDir::System | QDir::NoDotAndDotDot)) {
        if (info.isSymLink()) {
            entries[info.fileName()] = "-> " + info.symLinkTarget().toUtf8();
        } else if (info.isDir()) {
            entries[info.fileName()] = "<folder>";
        } else if (info.isFile()) {
            entries[info.fileName()] = ReadBytes(info.filePath());
        } else {
            entries[info.fileName()] = "<other>";
        }
    }
    return entries;
}

bool SetImmutable(const QString& path, bool on) {
    QProcess chattr;
    chattr.start(QStringLiteral("chattr"), {on ? "+i" : "-i", path});
    return chattr.waitForFinished() && chattr.exitStatus() == QProcess::NormalExit &&
           chattr.exitCode() == 0;
}

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// A release-like folder: A replaced from a source file, B added, D removed, and the record C,
// which makes the set current, replaced last.
class FileSetTest : public ::testing::Test {
protected:
    FileSetTest() : work_(Folder(workDir_)), folder_(work_ + "set/") {
        QDir().mkpath(folder_);
        for (const auto& [name, bytes] : kOld.asKeyValueRange()) {
            WriteBytes(folder_ + name, bytes);
        }
        WriteBytes(work_ + "new-A", kNew["A"]);
    }

    void Declare(FileSet& set) const {
        set.Copy("A", Native(work_ + "new-A"), 0644);
        set.Write("B", kNew["B"].toStdString(), 0644);
        set.Remove("D");
        set.Write("C", kNew["C"].toStdString(), 0644);
    }

    void PublishAll() const {
        FileSet set(Native(folder_));
        Declare(set);
        set.Publish();
    }

    const QMap<QString, QByteArray> kOld{
        {"A", "old A"}, {"C", "old record"}, {"D", "old D"}, {"other", "stays"}};
    const QMap<QString, QByteArray> kNew{
        {"A", QByteArray(70000, 'a')}, {"B", "new B"}, {"C", "new record"}, {"other", "stays"}};

    TempDir workDir_;
    QString work_;
    QString folder_;
};

TEST_F(FileSetTest, PublishesTheFilesWithTheirModesAndNothingElse) {
    PublishAll();
    EXPECT_EQ(Snapshot(folder_), kNew);
    struct stat info {};
    ASSERT_EQ(::stat(Native(folder_ + "A").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// A kill after each file written and before each name given: the old record stands until the
// very end, and the next set's completion gives the old files (nothing was named yet) or the
// new ones (the plan was flushed), never a mix.
TEST_F(FileSetTest, AKillAtAnyStepIsCompletedByTheNextRun) {
    const struct {
        const char* point;
        bool completesToNew;
    } cases[] = {{"staged:1", false}, {"staged:2", false}, {"staged:3", false}, {"naming:1", true},
                 {"naming:2", true},  {"naming:3", true},  {"naming:4", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        QDir(folder_).removeRecursively();
        QDir().mkpath(folder_);
        for (const auto& [name, bytes] : kOld.asKeyValueRange()) {
            WriteBytes(folder_ + name, bytes);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FileSet set(Native(folder_));
            set.SetStepHook([point = std::string(c.point)](const std::string& step, int count) {
                if (point == step + ':' + std::to_string(count)) {
                    ::raise(SIGKILL);
                }
            });
            try {
                Declare(set);
                set.Publish();
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(ReadBytes(folder_ + "C"), kOld["C"]);

        FileSet::Complete(Native(folder_));
        EXPECT_EQ(Snapshot(folder_), c.completesToNew ? kNew : kOld);
        // The next set finds a clean folder and publishes.
        PublishAll();
        EXPECT_EQ(Snapshot(folder_), kNew);
    }
}

// A name that cannot be given half way (an immutable file, a folder where a file belongs):
// every file given its name before is put back, and the error names the file.
TEST_F(FileSetTest, AFailedNamePutsEveryOldFileBack) {
    const struct {
        const char* name;
        bool immutable;
    } cases[] = {{"A", true}, {"D", true}, {"C", true}, {"B", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder_ + c.name;
        if (c.immutable) {
            if (!SetImmutable(path, true)) {
                GTEST_SKIP() << "chattr +i is not possible here";
            }
        } else {
            ASSERT_TRUE(QDir().mkdir(path));
        }
        const QMap<QString, QByteArray> before = Snapshot(folder_);
        try {
            PublishAll();
            ADD_FAILURE() << "published";
        } catch (const FileSetError& e) {
            EXPECT_EQ(e.Path(), Native(path));
        }
        const QMap<QString, QByteArray> after = Snapshot(folder_);
        if (c.immutable) {
            ASSERT_TRUE(SetImmutable(path, false));
        } else {
            ASSERT_TRUE(QDir().rmdir(path));
        }
        EXPECT_EQ(after, before);
        PublishAll();
        EXPECT_EQ(Snapshot(folder_), kNew);
        for (const auto& [name, bytes] : kOld.asKeyValueRange()) {
            WriteBytes(folder_ + name, bytes);
        }
        QFile::remove(folder_ + "B");
    }
}

// Every input is checked when it is declared, before anything is written: none of these
// blocks or leaves a trace in the folder.
TEST_F(FileSetTest, InputsAreCheckedBeforeAnythingIsWritten) {
    ASSERT_EQ(::mkfifo(Native(work_ + "fifo").c_str(), 0644), 0);
    QDir().mkdir(work_ + "folder");
    const struct {
        const char* why;
        QString source;
        int error;
    } cases[] = {{"missing", work_ + "missing", ENOENT},
                 {"FIFO", work_ + "fifo", EINVAL},
                 {"folder", work_ + "folder", EISDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FileSet set(Native(folder_));
        set.Write("B", "new B", 0644);
        try {
            set.Copy("A", Native(c.source), 0644);
            ADD_FAILURE() << "accepted";
        } catch (const FileSetError& e) {
            EXPECT_EQ(e.code().value(), c.error);
            EXPECT_EQ(e.Path(), Native(c.source));
        }
        EXPECT_EQ(Snapshot(folder_), kOld);
    }
}

// A source the account may not read, and a folder it may not write, as an ordinary account.
TEST_F(FileSetTest, AnOrdinaryAccountMeetsThePermissionsRootPasses) {
    if (const QString why = WhyAccountsCannotSwitch(); !why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    const Account account = UnusedAccount(0);
    ASSERT_TRUE(GiveTo(work_, account, 0755));
    ASSERT_TRUE(GiveTo(work_ + "new-A", {0, 0}, 0600));
    ASSERT_TRUE(GiveTo(folder_, {0, 0}, 0755));
    ActingAs acting(account);
    ASSERT_TRUE(acting.ok());
    FileSet unreadable(Native(folder_));
    try {
        unreadable.Copy("A", Native(work_ + "new-A"), 0644);
        ADD_FAILURE() << "read";
    } catch (const FileSetError& e) {
        EXPECT_EQ(e.code().value(), EACCES);
    }
    FileSet closed(Native(folder_));
    closed.Write("B", "new B", 0644);
    closed.Write("C", "new record", 0644);
    try {
        closed.Publish();
        ADD_FAILURE() << "published";
    } catch (const FileSetError& e) {
        EXPECT_EQ(e.code().value(), EACCES);
        EXPECT_EQ(e.Path(), Native(folder_ + "B"));
    }
    EXPECT_EQ(Snapshot(folder_), kOld);
}

// A member of a group folder replaces and removes what another member made, and what it
// writes stays the group's to write. Files the member may not write cannot be linked to
// (protected hard links): their old versions are moved aside instead.
TEST_F(FileSetTest, AMemberPublishesInAGroupFolderAndKeepsItsSharing) {
    if (const QString why = WhyAccountsCannotSwitch(); !why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    const Member member = UnusedMember(0);
    const Account group{0, member.shared};
    ASSERT_TRUE(GiveTo(work_, group, 0755));
    ASSERT_TRUE(GiveTo(work_ + "new-A", group, 0644));
    ASSERT_TRUE(GiveTo(folder_, group, 02775));
    for (const QString& name : kOld.keys()) {
        ASSERT_TRUE(GiveTo(folder_ + name, group, name == "C" || name == "D" ? 0644 : 0664));
    }
    {
        ActingAs acting(member);
        ASSERT_TRUE(acting.ok());
        PublishAll();
    }
    EXPECT_EQ(Snapshot(folder_), kNew);
    for (const QString& name : {"A", "B", "C"}) {
        struct stat info {};
        ASSERT_EQ(::stat(Native(folder_ + name).c_str(), &info), 0);
        EXPECT_EQ(info.st_gid, member.shared) << name.toStdString();
        // C keeps the rights of the file it replaced.
        EXPECT_EQ(bool(info.st_mode & S_IWGRP), name != "C") << name.toStdString();
    }
}

// A full disk while the files are written: the folder stays as it was, with nothing beside.
TEST_F(FileSetTest, AFullDiskLeavesTheOldFiles) {
    const QString small = work_ + "small/";
    const SmallTmpfs tmpfs(small);
    if (!tmpfs.mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    for (const auto& [name, bytes] : kOld.asKeyValueRange()) {
        WriteBytes(small + name, bytes);
    }
    const QMap<QString, QByteArray> before = Snapshot(small);
    try {
        FileSet set(Native(small));
        Declare(set);
        set.Publish();
        ADD_FAILURE() << "published";
    } catch (const FileSetError& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
        EXPECT_EQ(e.Path(), Native(small + "A"));
    }
    EXPECT_EQ(Snapshot(small), before);
}

// Anyone in a shared folder can put anything at the set's own names: a FIFO at the plan, a
// link at a temporary name, a folder at an old version's name. None of them blocks or stays.
TEST_F(FileSetTest, ForeignObjectsAtTheSetsOwnNamesAreCleared) {
    ASSERT_EQ(::mkfifo(Native(folder_ + ".kozzetetel-terv").c_str(), 0644), 0);
    ASSERT_TRUE(QFile::link(work_ + "new-A", folder_ + ".A.kozzetetel-uj"));
    ASSERT_TRUE(QDir().mkdir(folder_ + ".C.kozzetetel-regi"));
    PublishAll();
    EXPECT_EQ(Snapshot(folder_), kNew);
    EXPECT_EQ(ReadBytes(work_ + "new-A"), kNew["A"]);
}

} // namespace
} // namespace km::test
