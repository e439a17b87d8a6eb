// A product folder that many accounts and computers share: what is made there keeps the
// folder's sharing, nothing is done through a link out of it, and one install lock keeps
// the installs of every process, account and computer apart.
#include "files/beneath_folder.h"
#include "files/folder_sharing.h"
#include "peer_process.h"
#include "platform/install_lock.h"
#include "support/accounts.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace km {
namespace {

using test::ReadBytes;
using test::WriteBytes;

using test::Account;
using test::PeerProcess;

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

bool SetDefaultAcl(const std::string& folder, gid_t group) {
    QProcess setfacl;
    setfacl.start("setfacl",
                  {"-m", QStringLiteral("d:u::rwx,d:g::rwx,d:g:%1:rwx,d:m::rwx,d:o::rx").arg(group),
                   QString::fromStdString(folder)});
    return setfacl.waitForFinished(10000) && setfacl.exitCode() == 0;
}

// --- sharing -------------------------------------------------------------------------------

enum class Model { ReplacedShared, ReplacedPrivate, SetGidFolder, OneUserFolder, DefaultAcl };

struct SharingRow {
    const char* name;
    Model model;
    bool isFolder;
    mode_t own;
    mode_t expected;
    bool sharedGroup;
    bool acl;
};

class SharingTable : public ::testing::TestWithParam<std::tuple<SharingRow, bool>> {};

TEST_P(SharingTable, EntryTakesTheFolderSharing) {
    const auto& [row, asOrdinary] = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make the shared group's folder";
    }
    const test::Member account = test::UnusedMember(0);
    const gid_t shared = account.shared;
    const gid_t primary = account.primary;
    test::TempDir dir;
    const std::string base = dir.folder();
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    const std::string folder = base + "Kormalva";
    const mode_t folderMode = row.model == Model::SetGidFolder    ? 02775
                              : row.model == Model::OneUserFolder ? 0755
                                                                  : 0775;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(
        ::chown(folder.c_str(), account.uid, row.model == Model::OneUserFolder ? primary : shared),
        0);
    ASSERT_EQ(::chmod(folder.c_str(), folderMode), 0);
    if (row.model == Model::DefaultAcl && !SetDefaultAcl(folder, shared)) {
        GTEST_SKIP() << "setfacl is missing or the file system has no ACLs";
    }
    const std::string old = folder + "/regi";
    WriteBytes(old, "old", row.model == Model::ReplacedShared ? 0664 : 0644);
    ASSERT_EQ(
        ::chown(old.c_str(), account.uid, row.model == Model::ReplacedShared ? shared : primary),
        0);
    // The staged entry, made apart from the folder as an unpack makes it.
    const std::string staged = base + "uj";
    if (row.isFolder) {
        ASSERT_EQ(::mkdir(staged.c_str(), row.own), 0);
        ASSERT_EQ(::chmod(staged.c_str(), row.own), 0);
    } else {
        WriteBytes(staged, "new", row.own);
    }
    ASSERT_EQ(::chown(staged.c_str(), account.uid, primary), 0);

    std::optional<test::ActingAs> acting;
    if (asOrdinary) {
        acting.emplace(account);
        ASSERT_TRUE(acting->ok());
    }
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0);
    struct stat replaced {};
    ASSERT_EQ(::stat(old.c_str(), &replaced), 0);
    const bool replacing =
        row.model == Model::ReplacedShared || row.model == Model::ReplacedPrivate;
    const FolderSharing sharing = replacing ? FolderSharing::OfReplaced(replaced, folderFd)
                                            : FolderSharing::OfFolder(folderFd);
    const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sharing.Apply(fd), 0);
    ::close(fd);
    ::close(folderFd);
    acting.reset();

    struct stat result {};
    ASSERT_EQ(::stat(staged.c_str(), &result), 0);
    EXPECT_EQ(result.st_mode & 07777, row.expected) << std::oct << (result.st_mode & 07777);
    EXPECT_EQ(result.st_gid, row.sharedGroup ? shared : primary);
    EXPECT_EQ(::getxattr(staged.c_str(), "system.posix_acl_access", nullptr, 0) > 0, row.acl);
}

const SharingRow kSharingRows[] = {
    {"replaced group-writable data file", Model::ReplacedShared, false, 0644, 0664, true, false},
    {"replaced group-writable, archive's run bits kept", Model::ReplacedShared, false, 0755, 0775,
     true, false},
    {"replaced private file", Model::ReplacedPrivate, false, 0755, 0755, false, false},
    {"new file in a set-group-ID folder", Model::SetGidFolder, false, 0644, 0664, true, false},
    {"new folder in a set-group-ID folder", Model::SetGidFolder, true, 0755, 02775, true, false},
    {"one-user folder unchanged", Model::OneUserFolder, false, 0644, 0644, false, false},
    {"one-user folder keeps run bits", Model::OneUserFolder, false, 0755, 0755, false, false},
    {"one-user folder keeps a private file private", Model::OneUserFolder, false, 0600, 0600, false,
     false},
    {"new file under a default ACL", Model::DefaultAcl, false, 0644, 0664, true, true},
    {"new folder under a default ACL", Model::DefaultAcl, true, 0755, 0775, true, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, SharingTable,
                         ::testing::Combine(::testing::ValuesIn(kSharingRows), ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             name += std::get<1>(info.param) ? " as ordinary" : " as root";
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// --- resolution beneath the folder ---------------------------------------------------------

struct LinkRow {
    const char* name;
    const char* link;
    const char* target;
    // What a step of an install would write: a path through the link or the link itself.
    const char* written;
};

const LinkRow kLinkRows[] = {
    {"folder link out", "adat", "../kint", "adat/uj.dat"},
    {"file link out", "f.dat", "../kint/x.dat", "f.dat"},
    {"link to the parent", "fel", "..", "fel/kint/x.dat"},
    {"dangling link", "semmi", "../kint/nincs.dat", "semmi"},
};

class LinkTable : public ::testing::TestWithParam<std::tuple<LinkRow, bool, bool>> {};

TEST_P(LinkTable, NothingOutsideIsTouched) {
    const auto& [row, asOrdinary, walkByHand] = GetParam();
    const QString why = test::WhyAccountsCannotSwitch();
    if (asOrdinary && !why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    test::TempDir dir;
    const std::string base = dir.folder();
    const Account account = test::UnusedAccount(0);
    ASSERT_TRUE(::mkdir((base + "Kormalva").c_str(), 0755) == 0 &&
                ::mkdir((base + "kint").c_str(), 0755) == 0);
    WriteBytes(base + "kint/x.dat", "outside", 0666);
    ASSERT_EQ(::symlink(row.target, (base + "Kormalva/" + row.link).c_str()), 0);
    if (asOrdinary) {
        ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
        for (const char* owned : {"Kormalva", "kint", "kint/x.dat"}) {
            ASSERT_TRUE(test::GiveTo(QString::fromStdString(base + owned), account,
                                     std::string(owned) == "kint/x.dat" ? 0666 : 0777));
        }
    }
    std::optional<test::ActingAs> acting;
    if (asOrdinary) {
        acting.emplace(account);
        ASSERT_TRUE(acting->ok());
    }
    BeneathFolder product(base + "Kormalva");
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    errno = 0;
    const int fd = walkByHand ? detail::OpenByWalk(product.RootFd(), row.written, flags, 0666)
                              : product.Open(row.written, flags, 0666);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, ELOOP) << std::strerror(errno);
    EXPECT_EQ(product.LinkOnTheWay(row.written), row.link);
    std::string leaf;
    const int parent = product.OpenParent(row.written, leaf);
    if (parent >= 0) {
        // Only the link itself is reached: made or removed, nothing behind it is.
        EXPECT_EQ(leaf, row.link);
        ::close(parent);
    }
    acting.reset();
    EXPECT_EQ(ReadBytes(base + "kint/x.dat"), "outside");
    EXPECT_EQ(QDir(QString::fromStdString(base + "kint"))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"x.dat"});
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkTable,
                         ::testing::Combine(::testing::ValuesIn(kLinkRows), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             name += std::get<1>(info.param) ? " as ordinary" : " as root";
                             name += std::get<2>(info.param) ? " walked" : " openat2";
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(BeneathFolderTest, PlainPathsWorkAndDotsAreRefused) {
    test::TempDir dir;
    const std::string base = dir.folder();
    ASSERT_EQ(::mkdir((base + "a").c_str(), 0755), 0);
    BeneathFolder folder(dir.path().string());
    for (const bool walk : {false, true}) {
        const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
        const int fd = walk ? detail::OpenByWalk(folder.RootFd(), "a/b.dat", flags, 0644)
                            : folder.Open("a/b.dat", flags, 0644);
        EXPECT_GE(fd, 0);
        ::close(fd);
    }
    for (const char* refused : {"../x", "a/../../x", "/etc/passwd", "a//b", "./a", ""}) {
        errno = 0;
        EXPECT_LT(folder.Open(refused, O_RDONLY), 0) << refused;
        EXPECT_EQ(errno, EINVAL) << refused;
    }
    EXPECT_EQ(folder.LinkOnTheWay("a/b.dat"), "");
    EXPECT_EQ(folder.LinkOnTheWay("nincs/meg/ez.dat"), "");
}

// --- the install lock ----------------------------------------------------------------------

constexpr std::chrono::milliseconds kShortStale{400};

QString LockPath(const test::TempDir& dir) {
    return QString::fromStdString(dir.folder()) + "zar";
}

void WriteRecord(const QString& path, const QByteArray& record) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(record);
}

QByteArray Record(const QString& host, const QString& bootId, qint64 pid, quint64 start,
                  quint64 beat) {
    return "utes=" + QByteArray::number(beat).rightJustified(20, '0') + "\ngep=" + host.toUtf8() +
           "\nboot=" + bootId.toLatin1() + "\npid=" + QByteArray::number(pid) +
           "\nindulas=" + QByteArray::number(start) + "\n";
}

TEST(InstallLockTest, AnotherProcessHoldsItUntilItEnds) {
    test::TempDir dir;
    const QString path = LockPath(dir);
    {
        PeerProcess peer({"installlock", path});
        ASSERT_TRUE(peer.WaitForLine("locked"));
        InstallLock lock(path);
        EXPECT_TRUE(lock.HeldElsewhere());
        EXPECT_FALSE(lock.TryTake());
        EXPECT_EQ(lock.Holder().pid, peer.pid());
        EXPECT_EQ(lock.Holder().host, InstallOwner::Self().host);
        peer.KillHard();
        peer.WaitForExit();
        // A killed owner's lock is gone with it, its record names a dead process.
        EXPECT_FALSE(lock.HeldElsewhere());
        EXPECT_TRUE(lock.TryTake());
        PeerProcess second({"installlock", path});
        EXPECT_TRUE(second.WaitForLine("busy " + InstallOwner::Self().Describe()));
        lock.Release();
    }
    PeerProcess third({"installlock", path});
    EXPECT_TRUE(third.WaitForLine("locked"));
}

TEST(InstallLockTest, TwoAccountsOfOneGroupTakeItInTurn) {
    const QString why = test::WhyAccountsCannotSwitch();
    if (!why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    const test::Member first = test::UnusedMember(0);
    const test::Member second = test::UnusedMember(1);
    const gid_t shared = first.shared;
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.folder() + "Kormalva";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, shared), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    const QString path = QString::fromStdString(folder + "/zar");
    const mode_t mask = ::umask(022);
    {
        // The first member makes the lock file with its own primary group and umask 022.
        PeerProcess peer("setpriv", test::SetprivArguments(first) +
                                        QStringList{test::PeerProgram(), "installlock", path});
        ASSERT_TRUE(peer.WaitForLine("locked")) << peer.Lines().join('\n').toStdString();
        peer.CloseInput();
        EXPECT_EQ(peer.WaitForExit(), 0);
    }
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(Native(path).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0664u);
    EXPECT_EQ(info.st_gid, shared);
    test::ActingAs acting(second);
    ASSERT_TRUE(acting.ok());
    InstallLock lock(path);
    EXPECT_TRUE(lock.TryTake());
}

TEST(InstallLockTest, OwnerRecordDecidesWhereLocksStayLocal) {
    test::TempDir dir;
    const QString path = LockPath(dir);
    const InstallOwner self = InstallOwner::Self();

    // Another machine whose heartbeat moves: alive however long it takes.
    WriteRecord(path, Record("masik-gep", "boot-b", 4242, 17, 1));
    InstallLock lock(path, kShortStale);
    for (quint64 beat = 2; beat < 8; ++beat) {
        EXPECT_FALSE(lock.TryTake()) << beat;
        EXPECT_EQ(lock.Holder().host, "masik-gep");
        QThread::msleep(kShortStale.count() / 3);
        WriteRecord(path, Record("masik-gep", "boot-b", 4242, 17, beat));
    }
    // Its heartbeat stands still: dead once that has lasted long enough here.
    EXPECT_FALSE(lock.TryTake());
    QThread::msleep(kShortStale.count() + 100);
    EXPECT_TRUE(lock.TryTake());
    // Our own heartbeat moves while we hold it.
    const QByteArray taken = ReadBytes(path);
    EXPECT_TRUE(taken.contains("pid=" + QByteArray::number(self.pid))) << taken.constData();
    QThread::msleep(kShortStale.count());
    EXPECT_NE(ReadBytes(path).left(25), taken.left(25));
    lock.Release();
    // Free: empty lines over the whole record, the file's size kept.
    EXPECT_EQ(ReadBytes(path), QByteArray(4096, '\n'));

    // This machine, a process that is gone: taken at once.
    WriteRecord(path, Record(self.host, self.bootId, 999999999, 5, 1));
    EXPECT_TRUE(lock.TryTake());
    lock.Release();

    // This machine, a live process that holds no record lock here (another mount of the
    // drive): alive while it runs the agent's program. Any other live process is not
    // believed (this test's own program is not the peer's).
    PeerProcess other({"wait"});
    ASSERT_TRUE(other.WaitForLine("waiting"));
    QFile stat(QStringLiteral("/proc/%1/stat").arg(other.pid()));
    ASSERT_TRUE(stat.open(QIODevice::ReadOnly));
    const QByteArray line = stat.readAll();
    const quint64 start = line.mid(line.lastIndexOf(')') + 2).split(' ').value(19).toULongLong();
    WriteRecord(path, Record(self.host, self.bootId, other.pid(), start, 1));
    InstallLock peerAgents(path, kShortStale, "platform_peer");
    EXPECT_FALSE(peerAgents.TryTake());
    // The same pid with another start time is another process.
    WriteRecord(path, Record(self.host, self.bootId, other.pid(), start + 1, 1));
    EXPECT_TRUE(peerAgents.TryTake());
    peerAgents.Release();
    WriteRecord(path, Record(self.host, self.bootId, other.pid(), start, 1));
    EXPECT_TRUE(lock.TryTake());
}

// Another process takes the lock over again and again, each time from an owner that died
// holding it, while this one reads the record as a waiting agent on another computer would:
// every read finds a whole record naming an owner, never an empty or a half one, which would
// pass for a free lock.
TEST(InstallLockTest, ReaderNeverSeesAnEmptyRecordWhileItIsRewritten) {
    test::TempDir dir;
    const QString path = LockPath(dir);
    const InstallOwner self = InstallOwner::Self();
    WriteRecord(path, Record(self.host, self.bootId, 999999999, 5, 1) + "generacio=1\n");
    const int fd = ::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    PeerProcess peer({"takeovers", path, "10"});
    int reads = 0;
    QStringList faults;
    // Until the last take's record shows (or the peer gave up: a bound, not a goal).
    const QDeadlineTimer bound(60000);
    for (InstallOwner record; record.generation != 11 && !bound.hasExpired();) {
        record = InstallLock::ReadRecordAt(fd);
        ++reads;
        if (record.IsEmpty() || record.host != self.host || record.generation == 0 ||
            record.startTime == 0) {
            faults.append(record.Describe() + " " + QString::number(record.generation));
        }
    }
    ::close(fd);
    EXPECT_EQ(peer.WaitForExit(), 0);
    EXPECT_EQ(peer.Lines(), QStringList{"done"});
    EXPECT_TRUE(faults.isEmpty()) << faults.size() << " of " << reads
                                  << " reads, first: " << faults.value(0).toStdString();
}

// An owner stopped past the stale limit whose lock another computer took over (its record
// shows the next generation): the owner finds out at its next proof, its heartbeat no longer
// writes, and its release leaves the new owner's record alone. Each take raises the
// generation; only the newest claim stays beside the lock file.
TEST(InstallLockTest, TakenOverOwnerFindsOutAndLeavesTheRecordAlone) {
    test::TempDir dir;
    const QString path = LockPath(dir);
    InstallLock lock(path, kShortStale);
    quint64 generation = 0;
    for (int take = 0; take < 3; ++take) {
        ASSERT_TRUE(lock.TryTake());
        EXPECT_GT(lock.Generation(), generation);
        generation = lock.Generation();
        EXPECT_TRUE(lock.StillHeld());
        lock.Release();
    }
    EXPECT_EQ(QDir(QString::fromStdString(dir.folder())).entryList({"zar-*"}, QDir::Files),
              QStringList{"zar-" + QString::number(generation)});

    ASSERT_TRUE(lock.TryTake());
    const QByteArray taken = Record("masik-gep", "boot-b", 4242, 17, 1) +
                             "generacio=" + QByteArray::number(lock.Generation() + 1) + "\n";
    WriteRecord(path, taken);
    EXPECT_FALSE(lock.StillHeld());
    EXPECT_EQ(lock.Holder().host, "masik-gep");
    QThread::msleep(2 * kShortStale.count());
    EXPECT_EQ(ReadBytes(path), taken);
    lock.Release();
    EXPECT_EQ(ReadBytes(path), taken);
}

} // namespace
} // namespace km
