// The real KMletolto of members of one group on one local product folder: links planted in the
// folder, a drive root closed to the members, and a backup folder on an exFAT stick.
#include "agent/journal_place.h"
#include "platform/install_lock.h"
#include "shared/protocol.h"
#include "shared_seats.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace km::test {
namespace {

struct LinkRow {
    const char* name;
    // The link, relative to the product folder, and where it points.
    const char* link;
    const char* target;
};

// A member plants a link where version 2.0.0 has a folder or a file; another member's agent
// installs. The outside folder is writable for the member, so only the agent stands between
// the link and the files it reaches.
class SeatLinkTable : public SharedSeatsTest, public ::testing::WithParamInterface<LinkRow> {};

TEST_P(SeatLinkTable, RefusedBeforeAnythingChangesNamingTheLink) {
    const LinkRow& row = GetParam();
    const Seat& seat = AddSeat("A");
    const QString outside = base_ + "kint/";
    WriteBytes(outside + "a.dat", "outside a");
    WriteBytes(outside + "x.dat", "outside x");
    for (const QString& path : {outside, outside + "a.dat", outside + "x.dat"}) {
        ASSERT_TRUE(GiveTo(path, {seat.member.uid, seat.member.primary},
                           QFileInfo(path).isDir() ? 0777 : 0666));
    }
    const QString link = product_ + row.link;
    if (QFileInfo(link).isDir()) {
        QDir(link).removeRecursively();
    }
    QFile::remove(link);
    ASSERT_EQ(::symlink(row.target, QFile::encodeName(link).constData()), 0);
    const QMap<QString, QString> product = TreeOf(product_);
    const QMap<QString, QString> kint = TreeOf(outside);

    Offer(seat, "2.0.0");
    const auto agent = Start(seat);
    agent->Send(CMD_REQUEST_INSTALL);
    ASSERT_TRUE(Press(seat, *agent)) << Logged(*agent).join('\n').toStdString();
    ASSERT_TRUE(WaitForLine(*agent, "Kormalva használatban van"));
    agent->Send(CMD_CLOSE);
    EXPECT_TRUE(agent->EndedCleanly());

    const QStringList log = Logged(*agent);
    const QString cause = log.value(log.indexOf("Kormalva használatban van") + 1);
    EXPECT_TRUE(cause.startsWith("A hiba oka: ")) << cause.toStdString();
    EXPECT_TRUE(cause.contains("hivatkozás (link)")) << cause.toStdString();
    EXPECT_TRUE(cause.contains(link)) << cause.toStdString();
    EXPECT_FALSE(log.contains("Telepítés sikeresen befejeződött"));
    EXPECT_EQ(TreeOf(product_), product);
    EXPECT_EQ(TreeOf(outside), kint);
    EXPECT_EQ(EntriesOf(drive_), QStringList{"Kormalva"});
    // The backup made before the refusal packed the folder's own files only.
    const QString backups = seat.exe + kBackupFolderPath + u'/';
    const QStringList made = EntriesOf(backups);
    ASSERT_EQ(made.size(), 1) << made.join(' ').toStdString();
    for (const QString& name : ArchiveNames(backups + made.first())) {
        EXPECT_TRUE(product.contains(name) && !product.value(name).startsWith("link"))
            << name.toStdString();
    }
}

const LinkRow kLinkRows[] = {
    {"folder_link_out", "adat", "../../kint"},
    {"file_link_out", "adat/a.dat", "../../../kint/x.dat"},
    {"link_to_the_parent", "v2.0.0", ".."},
    {"dangling_link", "adat/a.dat", "../../../kint/nincs.dat"},
};

INSTANTIATE_TEST_SUITE_P(Rows, SeatLinkTable, ::testing::ValuesIn(kLinkRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The drive root is closed to the members: the journal lies in the product folder's hidden
// folder, and the install goes through leaving nothing on the drive root.
TEST_F(SharedSeatsTest, DriveRootClosedJournalInsideTheProductFolder) {
    const Seat& seat = AddSeat("A");
    Offer(seat, "2.0.0");
    const auto agent = Start(seat, "swap:1");
    agent->Send(CMD_REQUEST_INSTALL);
    ASSERT_TRUE(Press(seat, *agent));
    ASSERT_TRUE(agent->WaitUntilStopped());
    const JournalPlace place(product_);
    EXPECT_EQ(place.Existing(), place.Inside());
    agent->Continue();
    ASSERT_TRUE(WaitForLine(*agent, "Telepítés sikeresen befejeződött"));
    agent->Send(CMD_CLOSE);
    EXPECT_TRUE(agent->EndedCleanly());
    ExpectProductIs("2.0.0");
    EXPECT_EQ(EntriesOf(drive_), QStringList{"Kormalva"});
    // The lock file and the claim of the last owner's generation.
    EXPECT_EQ(EntriesOf(place.HiddenFolder()), QStringList({"zar", "zar-1"}));
}

// The backup folder on an exFAT stick, which has no hard links, owners or modes.
class ExfatSeatsTest : public SharedSeatsTest {
protected:
    void SetUp() override {
        SharedSeatsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (!MountStick()) {
            return;
        }
        for (const char* name : {"A", "B"}) {
            AddSeat(name, {"MentesekHelye=" + stickFolder_});
        }
    }

    // Every file on the stick: name -> SHA-256.
    QMap<QString, QByteArray> Stick() const {
        QMap<QString, QByteArray> files;
        for (const QString& name : EntriesOf(stickFolder_)) {
            files.insert(name, QCryptographicHash::hash(ReadBytes(stickFolder_ + name),
                                                        QCryptographicHash::Sha256));
        }
        return files;
    }

    // The one backup a run added to the stick, whose earlier files stay as they were; it
    // holds the product's files of the version it saved.
    void ExpectOneNewBackup(const QMap<QString, QByteArray>& before, const QString& saved) {
        QMap<QString, QByteArray> now = Stick();
        for (auto it = before.begin(); it != before.end(); ++it) {
            EXPECT_EQ(now.take(it.key()), it.value()) << it.key().toStdString();
        }
        ASSERT_EQ(now.size(), 1) << now.keys().join(' ').toStdString();
        const QString name = now.firstKey();
        EXPECT_TRUE(name.startsWith(kBackupFolderName) && name.endsWith(".zip"))
            << name.toStdString();
        const QStringList names = ArchiveNames(stickFolder_ + name);
        EXPECT_TRUE(names.contains("Kormalva") && names.contains("adat/a.dat") &&
                    names.contains("v" + saved + "/uj.dat") == (saved != "1.0.0"))
            << names.join(' ').toStdString();
        EXPECT_FALSE(names.contains(JournalPlace::kHiddenFolder));
    }
};

// A backup of another computer already has the first name; A's install and B's download-only
// run each add a backup of their own, and a stick that runs full half way through a backup
// fails the install with the cause and leaves no file under a backup's name.
TEST_F(ExfatSeatsTest, BackupsNeverReplacedNorLeftHalfWritten) {
    const Seat& a = *seats_[0];
    const Seat& b = *seats_[1];
    WriteBytes(stickFolder_ + kBackupFolderName + "_1.0.0.zip", "another computer's backup");
    QMap<QString, QByteArray> before = Stick();
    InstallInTurn(a, "2.0.0");
    ExpectOneNewBackup(before, "1.0.0");

    before = Stick();
    Offer(b, "3.0.0");
    {
        const auto agent = Start(b);
        agent->Send(CMD_DOWNLOAD_PRODUCT);
        ASSERT_TRUE(WaitForLine(*agent, "Letöltés sikeresen befejeződött"));
        agent->Send(CMD_CLOSE);
        EXPECT_TRUE(agent->EndedCleanly());
    }
    ExpectOneNewBackup(before, "2.0.0");

    // A product file that cannot be compressed, larger than what the stick has left.
    const QString large = product_ + "adat/nagy.bin";
    QFile random("/dev/urandom");
    ASSERT_TRUE(random.open(QIODevice::ReadOnly));
    WriteBytes(large, random.read(1 << 20));
    struct statvfs space {};
    ASSERT_EQ(::statvfs(QFile::encodeName(stickFolder_).constData(), &space), 0);
    const qint64 free = qint64(space.f_bavail) * qint64(space.f_frsize);
    const QString filler = stickFolder_ + "tele.bin";
    {
        QFile file(filler);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(free - (256 << 10)));
    }
    before = Stick();
    const QMap<QString, QString> product = TreeOf(product_);
    {
        const auto agent = Start(b);
        agent->Send(CMD_REQUEST_INSTALL);
        ASSERT_TRUE(Press(b, *agent)) << Logged(*agent).join('\n').toStdString();
        ASSERT_TRUE(PumpUntil([&] {
            return !Logged(*agent)
                        .filter("Hiba a Kormalva könvtárat nem sikerült lementeni")
                        .empty();
        })) << Logged(*agent).join('\n').toStdString();
        agent->Send(CMD_CLOSE);
        EXPECT_TRUE(agent->EndedCleanly());
        const QString failure =
            Logged(*agent).filter("Hiba a Kormalva könvtárat nem sikerült lementeni").first();
        EXPECT_TRUE(failure.contains(stickFolder_) &&
                    failure.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
            << failure.toStdString();
        EXPECT_FALSE(Logs(*agent, "Telepítés sikeresen befejeződött"));
    }
    EXPECT_EQ(Stick().keys(), before.keys());
    EXPECT_EQ(TreeOf(product_), product);

    ASSERT_TRUE(QFile::remove(filler) && QFile::remove(large));
    before = Stick();
    InstallInTurn(b, "3.0.0");
    ExpectOneNewBackup(before, "2.0.0");
}

// What blocks a member's install is named in its window and its log, and the README's way out
// (an administrator removes the lock file) lets the install go: a lock file another member
// made private, a record of another computer that someone keeps beating (a long install or a
// forgery: after the stale limit the words say what to do), and a record that names a process
// of this machine that is no agent (pid 1), which is not believed at all. The window is saved
// as a screenshot for a look.
enum class Blocker { PrivateFile, BeatingRecord, NoAgent };

struct BlockerRow {
    const char* name;
    Blocker blocker;
    // Lines the log must hold after a download-only run; none: it is not believed.
    QStringList logged;
    // The line that ends that run: a lock that cannot be used fails it, since the backup the
    // settings ask for cannot be made.
    const char* downloadOnlyEnd = "";
};

class BlockedTable : public SharedSeatsTest, public ::testing::WithParamInterface<BlockerRow> {};

TEST_P(BlockedTable, WordsNameWhatBlocksAndTheWayOutWorks) {
    const BlockerRow& row = GetParam();
    constexpr int kStaleMs = 3000;
    Seat& b = AddSeat("B");
    Seat& other = AddSeat("A");
    b.environment.insert("KM_AGENT_STALE_MS", QString::number(kStaleMs));
    const JournalPlace place(product_);
    ASSERT_TRUE(QDir().mkpath(place.HiddenFolder()));
    ASSERT_TRUE(RunTool("chgrp", {QString::number(b.member.shared), place.HiddenFolder()}));
    ASSERT_TRUE(RunTool("chmod", {"2775", place.HiddenFolder()}));
    const auto record = [](const QByteArray& host, const QByteArray& boot, qint64 pid,
                           const QByteArray& start, quint64 beat) {
        return "utes=" + QByteArray::number(beat).rightJustified(20, '0') + "\ngep=" + host +
               "\nboot=" + boot + "\npid=" + QByteArray::number(pid) + "\nindulas=" + start +
               "\nfelhasznalo=anna\nota=2026-12-17 07:00:00\ngeneracio=7\n";
    };
    quint64 beat = 1;
    QTimer beating;
    switch (row.blocker) {
    case Blocker::PrivateFile:
        WriteBytes(place.LockFile(), "");
        ASSERT_TRUE(GiveTo(place.LockFile(), {other.member.uid, other.member.primary}, 0600));
        break;
    case Blocker::BeatingRecord:
        // Beats as an agent does, in place: a record of the same length rewritten over itself,
        // never truncated first, so that no look finds it empty.
        QObject::connect(&beating, &QTimer::timeout, [&] {
            QFile lock(place.LockFile());
            if (lock.open(QIODevice::ReadWrite)) {
                lock.write(record("gep-x", "boot-x", 4242, "17", ++beat));
            }
        });
        beating.start(kStaleMs / 6);
        WriteBytes(place.LockFile(), record("gep-x", "boot-x", 4242, "17", beat));
        ::chmod(QFile::encodeName(place.LockFile()).constData(), 0664);
        break;
    case Blocker::NoAgent: {
        const QByteArray stat = ReadBytes(QStringLiteral("/proc/1/stat"));
        const QByteArray start = stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(19);
        const InstallOwner self = InstallOwner::Self();
        WriteBytes(place.LockFile(),
                   record(self.host.toUtf8(), self.bootId.toLatin1(), 1, start, beat));
        ::chmod(QFile::encodeName(place.LockFile()).constData(), 0664);
        break;
    }
    }
    Offer(b, "2.0.0");
    const auto agent = Start(b);
    agent->Send(CMD_REQUEST_INSTALL);
    // Long enough for the window to have watched a beating record past the stale limit.
    PumpUntil([] { return false; }, 2 * kStaleMs + 2500);
    const QString screenshot =
        QDir::tempPath() + "/kormalva-zar-" + QString::fromLatin1(row.name) + ".png";
    QProcess import;
    import.start("import", {"-display", b.display->Name(), "-window", "root", screenshot});
    import.waitForFinished(kProgramWaitMs);
    std::cout << "[ screenshot ] " << screenshot.toStdString() << std::endl;
    if (row.logged.isEmpty()) {
        ASSERT_TRUE(Press(b, *agent)) << Logged(*agent).join('\n').toStdString();
        ASSERT_TRUE(WaitForLine(*agent, "Telepítés sikeresen befejeződött"));
    } else {
        EXPECT_FALSE(Press(b, *agent, 2000)) << "the start button was on";
        agent->Send(CMD_DOWNLOAD_PRODUCT);
        ASSERT_TRUE(WaitForLine(*agent, row.downloadOnlyEnd));
        const QString log = Logged(*agent).join('\n');
        for (const QString& line : row.logged) {
            EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n" << log.toStdString();
        }
        // The README's way out.
        beating.stop();
        ASSERT_TRUE(QFile::remove(place.LockFile()));
        agent->Send(CMD_REQUEST_INSTALL);
        ASSERT_TRUE(Press(b, *agent)) << Logged(*agent).join('\n').toStdString();
        ASSERT_TRUE(WaitForLine(*agent, "Telepítés sikeresen befejeződött"));
    }
    agent->Send(CMD_CLOSE);
    EXPECT_TRUE(agent->EndedCleanly());
    ExpectProductIs("2.0.0");
}

const BlockerRow kBlockerRows[] = {
    {"private",
     Blocker::PrivateFile,
     {"A telepítési zár nem vehető fel: ", "Permission denied",
      "A rendszergazda adja meg a KorMalva csoportjának az olvasási és írási jogot a "
      "Kormalva/.telepites/zar fájlra, vagy törölje azt"},
     "A rendszergazda adja meg a KorMalva csoportjának az olvasási és írási jogot a "
     "Kormalva/.telepites/zar fájlra, vagy törölje azt"},
    {"beating",
     Blocker::BeatingRecord,
     {"előző verzió mentés most nem készül: gep-x, 4242",
      "A telepítési zárat tartja: gép: gep-x, felhasználó: anna, folyamat: 4242, kezdete: "
      "2026-12-17 07:00:00",
      "A zár tulajdonosa már régóta jelez; ha azon a gépen nem fut telepítés, a rendszergazda "
      "törölje a Kormalva/.telepites/zar fájlt"},
     "Letöltés sikeresen befejeződött"},
    {"noagent", Blocker::NoAgent, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, BlockedTable, ::testing::ValuesIn(kBlockerRows),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
