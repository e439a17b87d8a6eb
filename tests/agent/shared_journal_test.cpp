// The install journal in a product folder that a group shares: every step stays inside the
// folder whatever links it holds, what it makes keeps the folder's sharing, another member
// recovers a dead member's run, and the journal finds a place when the drive root is closed.
#include "agent/install_journal.h"
#include "agent/journal_place.h"
#include "agent_test_support.h"
#include "shared/error.h"
#include "support/accounts.h"
#include "support/temp_dir.h"
#include "zip/archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace km::test {
namespace {

struct Stat {
    mode_t mode;
    gid_t gid;
};

Stat StatOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return {info.st_mode & 07777, info.st_gid};
}

// A stop at a step of the journal, as a kill there would leave it.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
};

InstallJournal::StepHook StopAt(const QString& step, int count) {
    return [step, count](const QString& at, int placed) {
        if (at == step && placed == count) {
            throw Stopped();
        }
    };
}

// Version 1 in "drive/Kormalva/"; version 2 is staged the way an unpack stages it: it
// replaces the program and a data file, adds a file, and a folder with a file.
class SharedJournalTest : public ::testing::Test {
protected:
    SharedJournalTest()
        : base_(QString::fromStdString(dir_.folder())), drive_(base_ + "drive/"),
          product_(drive_ + "Kormalva/"), outside_(base_ + "kint/") {
        ::chmod(dir_.path().c_str(), 0755);
        WriteBytes(product_ + "Kormalva", "old program", 0755);
        WriteBytes(product_ + "adat/a.dat", "old a", 0644);
        WriteBytes(outside_ + "x.dat", "outside", 0666);
    }

    static void StageNewVersion(const QString& staging) {
        WriteBytes(staging + "Kormalva", "new program", 0755);
        WriteBytes(staging + "adat/a.dat", "new a", 0644);
        WriteBytes(staging + "c.dat", "new c", 0644);
        WriteBytes(staging + "uj/b.dat", "new b", 0644);
    }

    // The drive, the product folder and its files as root leaves them for member's group:
    // folders set-group-ID with group write, files group-writable.
    bool GiveProductToGroupOf(const Member& member) const {
        const Account owner{0, member.shared};
        for (const QString& folder : {drive_, product_, product_ + "adat/"}) {
            if (!GiveTo(folder, owner, 02775)) {
                return false;
            }
        }
        return GiveTo(product_ + "Kormalva", owner, 0775) &&
               GiveTo(product_ + "adat/a.dat", owner, 0664);
    }

    // Runs an install up to its end, or up to the step that stop throws at.
    void Install(InstallJournal::StepHook stop = {}) {
        InstallJournal journal(product_, std::move(stop));
        StageNewVersion(journal.BeginStaging());
        journal.Swap({});
        journal.Finish();
    }

    TempDir dir_;
    QString base_;
    QString drive_;
    QString product_;
    QString outside_;
};

struct LinkRow {
    const char* name;
    const char* link;
    const char* target;
};

class JournalLinkTable : public SharedJournalTest,
                         public ::testing::WithParamInterface<std::tuple<LinkRow, bool>> {};

TEST_P(JournalLinkTable, LinkIsRefusedBeforeAnythingChanges) {
    const auto& [row, asOrdinary] = GetParam();
    const QString why = WhyAccountsCannotSwitch();
    if (asOrdinary && !why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    if (QFileInfo(product_ + row.link).isDir()) {
        QDir(product_ + row.link).removeRecursively();
    }
    ASSERT_EQ(::symlink(row.target, QFile::encodeName(product_ + row.link).constData()), 0);
    const Account account = UnusedAccount(0);
    if (asOrdinary) {
        for (const QString& path : {drive_, product_ + "Kormalva", product_ + "adat",
                                    product_ + "adat/a.dat", outside_ + "x.dat"}) {
            if (QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
                ASSERT_TRUE(GiveTo(path, account, QFileInfo(path).isDir() ? 0755 : 0644));
            }
        }
        ASSERT_TRUE(GiveTo(product_, account, 0755) && GiveTo(outside_, account, 0777));
    }
    const QMap<QString, QString> product = TreeOf(product_);
    const QMap<QString, QString> outside = TreeOf(outside_);
    std::optional<ActingAs> acting;
    if (asOrdinary) {
        acting.emplace(account);
        ASSERT_TRUE(acting->ok());
    }
    QString refusal;
    {
        InstallJournal journal(product_);
        StageNewVersion(journal.BeginStaging());
        try {
            journal.Swap({});
        } catch (const std::exception& e) {
            refusal = ErrorText(e);
        }
        EXPECT_EQ(journal.Recover(), InstallJournal::Recovery::Nothing);
    }
    acting.reset();
    EXPECT_TRUE(refusal.contains("hivatkozás (link)")) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(product_ + row.link)) << refusal.toStdString();
    EXPECT_EQ(TreeOf(product_), product);
    EXPECT_EQ(TreeOf(outside_), outside);
    EXPECT_FALSE(QFileInfo::exists(JournalPlace(product_).Beside()));
}

const LinkRow kLinkRows[] = {
    {"folder link out", "adat", "../../kint"},
    {"file link out", "c.dat", "../../kint/x.dat"},
    {"link to the parent", "uj", ".."},
    {"dangling link", "c.dat", "../../kint/nincs.dat"},
};

INSTANTIATE_TEST_SUITE_P(Rows, JournalLinkTable,
                         ::testing::Combine(::testing::ValuesIn(kLinkRows), ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             name += std::get<1>(info.param) ? " as ordinary" : " as root";
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// Two members of the group, each with a primary group of its own and umask 022: the first
// is stopped half way, the second undoes its run and installs; every file and folder ends
// with the group and group write, the program with its run bits.
TEST_F(SharedJournalTest, MembersOfTheGroupShareEveryStep) {
    const QString why = WhyAccountsCannotSwitch();
    if (!why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    const Member first = UnusedMember(0);
    const Member second = UnusedMember(1);
    ASSERT_TRUE(GiveProductToGroupOf(first));
    const QMap<QString, QString> before = TreeOf(product_);
    const mode_t mask = ::umask(022);
    {
        ActingAs acting(first);
        ASSERT_TRUE(acting.ok());
        EXPECT_THROW(Install(StopAt("swap", 3)), Stopped);
    }
    {
        ActingAs acting(second);
        ASSERT_TRUE(acting.ok());
        EXPECT_EQ(InstallJournal(product_).Recover(), InstallJournal::Recovery::RolledBack);
        EXPECT_EQ(TreeOf(product_), before);
        Install();
    }
    ::umask(mask);
    const struct {
        const char* path;
        mode_t mode;
    } expected[] = {{"Kormalva", 0775},
                    {"adat/a.dat", 0664},
                    {"c.dat", 0664},
                    {"uj", 02775},
                    {"uj/b.dat", 0664}};
    for (const auto& entry : expected) {
        const Stat found = StatOf(product_ + entry.path);
        EXPECT_EQ(found.mode, entry.mode) << entry.path << " " << std::oct << found.mode;
        EXPECT_EQ(found.gid, first.shared) << entry.path;
    }
    EXPECT_EQ(ReadBytes(product_ + "uj/b.dat"), "new b");
    EXPECT_EQ(EntriesOf(drive_), QStringList{"Kormalva"});
}

// A member dies while its agent unpacks the new version (umask 022, folders below folders in
// the archive): what the unpack made has the group's sharing, so the next member clears the
// dead run and installs.
TEST_F(SharedJournalTest, MemberDeadWhileUnpackingIsClearedByTheNext) {
    const QString why = WhyAccountsCannotSwitch();
    if (!why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    const Member first = UnusedMember(0);
    const Member second = UnusedMember(1);
    ASSERT_TRUE(GiveProductToGroupOf(first));
    const QString release = base_ + "kiadas/";
    WriteBytes(release + "adat/a.dat", "new a", 0644);
    WriteBytes(release + "uj/mely/b.dat", "new b", 0644);
    const QString archivePath = base_ + "Kormalva-2.0.0.zip";
    ASSERT_TRUE(RunTool("zip", {"-q", "-r", archivePath, "."}, release));
    const QMap<QString, QString> before = TreeOf(product_);
    const mode_t mask = ::umask(022);
    {
        ActingAs acting(first);
        ASSERT_TRUE(acting.ok());
        InstallJournal journal(product_);
        TArchive archive;
        archive.OpenArchive(archivePath.toStdString());
        archive.ExtractAllTo(journal.BeginStaging().toStdString());
        archive.CloseArchive();
    }
    {
        ActingAs acting(second);
        ASSERT_TRUE(acting.ok());
        EXPECT_NO_THROW(InstallJournal(product_).Recover());
        EXPECT_EQ(TreeOf(product_), before);
        Install();
    }
    ::umask(mask);
    EXPECT_EQ(ReadBytes(product_ + "uj/b.dat"), "new b");
}

// The drive root belongs to root and is closed to the account: the journal lies in the
// product folder's hidden folder, on the same file system, and the install goes through.
TEST_F(SharedJournalTest, DriveRootClosedToTheAccount) {
    const QString why = WhyAccountsCannotSwitch();
    if (!why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    const Account account = UnusedAccount(0);
    ASSERT_EQ(::chmod(QFile::encodeName(drive_).constData(), 0755), 0);
    for (const QString& path : {product_, product_ + "adat/"}) {
        ASSERT_TRUE(GiveTo(path, account, 0755));
    }
    ASSERT_TRUE(GiveTo(product_ + "Kormalva", account, 0755) &&
                GiveTo(product_ + "adat/a.dat", account, 0644));
    const JournalPlace place(product_);
    bool journalInside = false;
    {
        ActingAs acting(account);
        ASSERT_TRUE(acting.ok());
        Install([&](const QString& step, int) {
            if (step == "swap") {
                journalInside = place.Existing() == place.Inside();
            }
        });
    }
    EXPECT_TRUE(journalInside);
    EXPECT_EQ(ReadBytes(product_ + "c.dat"), "new c");
    EXPECT_EQ(EntriesOf(drive_), QStringList{"Kormalva"});
    EXPECT_EQ(EntriesOf(place.HiddenFolder()), QStringList());
}

// A failure after the done mark leaves the new version; the next recovery finishes it.
TEST_F(SharedJournalTest, AfterTheDoneMarkTheNewVersionStays) {
    EXPECT_THROW(Install(StopAt("cleanup", 0)), Stopped);
    InstallJournal journal(product_);
    EXPECT_TRUE(journal.Done());
    EXPECT_EQ(journal.Recover(), InstallJournal::Recovery::Completed);
    EXPECT_EQ(ReadBytes(product_ + "Kormalva"), "new program");
    EXPECT_EQ(ReadBytes(product_ + "uj/b.dat"), "new b");
    EXPECT_EQ(EntriesOf(drive_), QStringList{"Kormalva"});
}

// A's run stops at a step for longer than the stale limit; B takes the lock over with the next
// generation, recovers A's journal and installs a third version, in the middle of which A
// goes on. A stops before its next step, touching nothing, and the folder is exactly B's.
struct TakeOverRow {
    const char* aStoppedAt;
    int aCount;
    const char* bGoesOnAt;
    int bCount;
};

class TakenOverTable : public SharedJournalTest,
                       public ::testing::WithParamInterface<TakeOverRow> {};

TEST_P(TakenOverTable, TheFirstOwnerStopsBeforeItsNextStep) {
    const TakeOverRow row = GetParam();
    // The generation the lock's record shows.
    std::atomic<quint64> holder{1};
    const auto owner = [&holder](quint64 generation) {
        return InstallJournal::Owner{generation,
                                     [&holder, generation] { return holder == generation; }};
    };
    // B runs on a thread of its own and waits at its step until A went on.
    std::mutex mutex;
    std::condition_variable changed;
    bool bAtStep = false;
    bool aWentOn = false;
    QString bFailure;
    const auto secondInstalls = [&] {
        const auto reachedStep = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            bAtStep = true;
            changed.notify_all();
            changed.wait(lock, [&] { return aWentOn; });
        };
        try {
            holder = 2;
            InstallJournal(product_, {}, owner(2)).Recover();
            InstallJournal journal(
                product_,
                [&](const QString& step, int count) {
                    if (step == row.bGoesOnAt && count == row.bCount) {
                        reachedStep();
                    }
                },
                owner(2));
            const QString staging = journal.BeginStaging();
            WriteBytes(staging + "Kormalva", "third program", 0755);
            WriteBytes(staging + "adat/a.dat", "third a", 0644);
            WriteBytes(staging + "d.dat", "third d", 0644);
            journal.Swap({});
            journal.Finish();
        } catch (const std::exception& e) {
            bFailure = ErrorText(e);
            reachedStep();
        }
    };
    std::thread second;
    InstallJournal first(
        product_,
        [&](const QString& step, int count) {
            if (!second.joinable() && step == row.aStoppedAt && count == row.aCount) {
                second = std::thread(secondInstalls);
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return bAtStep; });
            }
        },
        owner(1));
    StageNewVersion(first.BeginStaging());
    QString aStopped;
    try {
        first.Swap({});
        first.Finish();
    } catch (const InstallJournal::TakenOver& e) {
        aStopped = e.text();
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        aWentOn = true;
    }
    changed.notify_all();
    ASSERT_TRUE(second.joinable());
    second.join();
    EXPECT_EQ(bFailure, "");
    EXPECT_FALSE(aStopped.isEmpty()) << "A went on after B took its install over";
    EXPECT_EQ(ReadBytes(product_ + "Kormalva"), "third program");
    EXPECT_EQ(ReadBytes(product_ + "adat/a.dat"), "third a");
    EXPECT_EQ(ReadBytes(product_ + "d.dat"), "third d");
    // A's own new files stay only where its version was whole before B came (B's version
    // does not remove files it lacks).
    const bool aWasWhole = QByteArray(row.aStoppedAt) == "cleanup";
    EXPECT_EQ(QFileInfo::exists(product_ + "c.dat"), aWasWhole);
    EXPECT_EQ(QFileInfo::exists(product_ + "uj/b.dat"), aWasWhole);
    EXPECT_EQ(EntriesOf(drive_), QStringList{"Kormalva"});
}

const TakeOverRow kTakeOverRows[] = {
    {"swap", 0, "swap", 0}, {"swap", 1, "swap", 2},       {"swap", 2, "swap", 3},
    {"swap", 4, "swap", 1}, {"cleanup", 0, "cleanup", 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, TakenOverTable, ::testing::ValuesIn(kTakeOverRows),
                         [](const auto& info) {
                             return std::string(info.param.aStoppedAt) +
                                    std::to_string(info.param.aCount) + "_B" +
                                    info.param.bGoesOnAt + std::to_string(info.param.bCount);
                         });

} // namespace
} // namespace km::test
