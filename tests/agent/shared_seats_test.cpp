// The real KMletolto of members of one group on one local product folder: links planted in the
// folder, a drive root closed to the members, and a backup folder on an exFAT stick.
#include "agent/journal_place.h"
#include "shared/protocol.h"
#include "shared_seats.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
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
    EXPECT_EQ(EntriesOf(place.HiddenFolder()), QStringList{"zar"});
}

// The backup folder on an exFAT stick, which has no hard links, owners or modes.
class ExfatSeatsTest : public SharedSeatsTest {
protected:
    void SetUp() override {
        SharedSeatsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        stickFolder_ = base_ + "stick/";
        stick_ = std::make_unique<ExfatStick>(base_ + "stick.img", stickFolder_, 16 << 20,
                                              UnusedMember(0).shared);
        if (!stick_->Refusal().isEmpty()) {
            GTEST_SKIP() << stick_->Refusal().toStdString();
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

    QString stickFolder_;
    std::unique_ptr<ExfatStick> stick_;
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

} // namespace
} // namespace km::test
