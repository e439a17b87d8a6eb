// An administrator restores a shared product folder from one of its backups with the real
// KMletolto, run as an ordinary member of the product's group, on a local group folder and on
// an sshfs drive: killed at each step of the swap and started again, the folder is exactly
// the version it held or exactly the backup's; a backup that is damaged, foreign, missing or
// not a plain file is refused with its line before anything is touched.
#include "shared/protocol.h"
#include "shared_seats.h"
#include "support/network_drive.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>

namespace km::test {
namespace {

enum class Drive { Local, Network };

const QString kRefused = QStringLiteral("A mentés nem állítható vissza: ");
const QString kRestoredLine =
    QStringLiteral("A KorMalva 1.0.0 verziója visszaállítva a mentésből: ");

class RestoreTest : public SharedSeatsTest {
protected:
    // Member A reaches the product drive here or through an sshfs mount of its own login.
    void AddMember(Drive drive) {
        if (drive == Drive::Local) {
            a_ = &AddSeat("A");
            return;
        }
        const Member member = UnusedMember(0);
        network_ = std::make_unique<SshfsDrive>(drive_, base_ + "ssh/",
                                                QStringList{QStringLiteral("%1hálózat/=%2:%3:%4")
                                                                .arg(base_)
                                                                .arg(member.uid)
                                                                .arg(member.primary)
                                                                .arg(member.shared)});
        if (!network_->Refusal().isEmpty()) {
            GTEST_SKIP() << network_->Refusal().toStdString();
        }
        ASSERT_TRUE(network_->Mounted());
        a_ = &AddSeat("A", {}, base_ + "hálózat/");
    }

    // A installs 2.0.0, which backs up 1.0.0 as "ElozoMentes_1.0.0.zip"; the member's watcher
    // then marks 2.0.0 installed, as it does on ST_INSTALLED.
    void InstallSecondVersion() {
        original_ = TreeOf(product_);
        InstallInTurn(*a_, "2.0.0");
        WriteBytes(product_ + "Verzio.txt", "Kormalva Verzio=_2.0.0\r\n", 0664);
        installed_ = TreeOf(product_);
        ASSERT_TRUE(QFile::exists(Backups() + "ElozoMentes_1.0.0.zip"));
    }

    // What a restore of 1.0.0 leaves: exactly the backup's files and folders, modes
    // included; what 2.0.0 added is gone.
    const QMap<QString, QString>& Restored() const { return original_; }

    std::unique_ptr<AgentProgram> StartRestore(const QString& backup, const QString& pauseAt = {}) {
        return Start(*a_, pauseAt, {kArgRestore, backup});
    }

    // The whole restore of 1.0.0, pressed and ended cleanly.
    void RestoreInFull() {
        const auto agent = StartRestore("1.0.0");
        ASSERT_TRUE(Press(*a_, *agent)) << Logged(*agent).join('\n').toStdString();
        ASSERT_TRUE(WaitForLine(*agent, kRestoredLine + Backups() + "ElozoMentes_1.0.0.zip"));
        agent->Send(CMD_CLOSE);
        EXPECT_TRUE(agent->EndedCleanly());
    }

    QString Backups() const { return a_->exe + "Archiv/ElozoMentes/"; }

    // Every entry of the product folder is the group's.
    void ExpectGroupKept() const {
        const gid_t group = UnusedMember(0).shared;
        for (const QString& path : TreeOf(product_).keys()) {
            struct stat info {};
            ::lstat(QFile::encodeName(product_ + path).constData(), &info);
            EXPECT_EQ(info.st_gid, group) << path.toStdString();
        }
    }

    std::unique_ptr<SshfsDrive> network_;
    Seat* a_ = nullptr;
    QMap<QString, QString> original_;
    QMap<QString, QString> installed_;
};

// The restore runs through like an install: the version it replaces is backed up first, the
// log names the version restored, and the member's watcher is told ST_RESTORED.
TEST_F(RestoreTest, PutsTheBackupBackAndTellsTheWatcher) {
    AddMember(Drive::Local);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    InstallSecondVersion();
    QProcess watcher;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", a_->runtime);
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    watcher.setProcessEnvironment(environment);
    watcher.start("setpriv", SetprivArguments(a_->member) +
                                 QStringList{BinFile("platform_peer"), "serve", kWatcherCaption});
    ASSERT_TRUE(watcher.waitForReadyRead(kProgramWaitMs));

    RestoreInFull();

    const QByteArray restored =
        QStringLiteral("msg %1 %2 999").arg(WM_WATCHER_STATUS).arg(ST_RESTORED).toLatin1();
    EXPECT_TRUE(PumpUntil([&] {
        watcher.waitForReadyRead(100);
        return watcher.peek(1 << 16).contains(restored);
    })) << watcher.peek(1 << 16).toStdString();
    watcher.closeWriteChannel();
    watcher.waitForFinished(kProgramWaitMs);
    EXPECT_EQ(TreeOf(product_), Restored());
    ExpectGroupKept();
    EXPECT_TRUE(QFile::exists(Backups() + "ElozoMentes_2.0.0.zip"));
}

struct KillRow {
    Drive drive;
    const char* step;
};

class RestoreKilledTest : public RestoreTest, public ::testing::WithParamInterface<KillRow> {};

// Killed at the step, the next start of the agent puts the folder back to 2.0.0 exactly, or
// (once the folder was exactly the backup's) finishes 1.0.0; a restore run again then ends
// with exactly the backup's version.
TEST_P(RestoreKilledTest, LeavesOneVersionOrTheOther) {
    const KillRow row = GetParam();
    AddMember(row.drive);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    InstallSecondVersion();
    {
        const auto agent = StartRestore("1.0.0", row.step);
        ASSERT_TRUE(Press(*a_, *agent)) << Logged(*agent).join('\n').toStdString();
        ASSERT_TRUE(agent->WaitUntilStopped()) << Logged(*agent).join('\n').toStdString();
        agent->KillHard();
    }
    const bool whole = QString::fromLatin1(row.step).startsWith("cleanup");
    {
        const auto again = Start(*a_);
        again->Send(CMD_CLOSE);
        EXPECT_TRUE(again->EndedCleanly());
        const QStringList log = Logged(*again);
        EXPECT_EQ(log.filter(whole ? "Egy megszakadt telepítés befejezve"
                                   : "Egy megszakadt telepítés visszavonva")
                      .size(),
                  1)
            << log.join('\n').toStdString();
    }
    EXPECT_EQ(TreeOf(product_), whole ? Restored() : installed_);
    ExpectGroupKept();

    RestoreInFull();
    EXPECT_EQ(TreeOf(product_), Restored());
    ExpectGroupKept();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RestoreKilledTest,
    // Three files replaced, then the file and the folder that 2.0.0 added removed.
    ::testing::Values(KillRow{Drive::Local, "swap:0"}, KillRow{Drive::Local, "swap:1"},
                      KillRow{Drive::Local, "swap:2"}, KillRow{Drive::Local, "swap:3"},
                      KillRow{Drive::Local, "swap:4"}, KillRow{Drive::Local, "swap:5"},
                      KillRow{Drive::Local, "cleanup:0"}, KillRow{Drive::Network, "swap:0"},
                      KillRow{Drive::Network, "swap:3"}, KillRow{Drive::Network, "swap:5"},
                      KillRow{Drive::Network, "cleanup:0"}),
    [](const auto& info) {
        QString name = QString::fromLatin1(info.param.step);
        name.replace(u':', u'_');
        return (info.param.drive == Drive::Local ? "Local_" : "Network_") + name.toStdString();
    });

// Makes the backup of the row at path from the genuine one (an Info-ZIP archive of the
// product folder, holding 1.0.0); returns the argument of the restore.
using Prepare = QString (*)(const QString& genuine, const QString& backups, const QString& base);

QString Python(const QString& script, const QStringList& arguments) {
    EXPECT_TRUE(RunTool("python3", QStringList{"-c", script} + arguments));
    return {};
}

struct RefusedRow {
    const char* name;
    Prepare prepare;
    const char* line;
};

class RefusedBackupTest : public RestoreTest, public ::testing::WithParamInterface<RefusedRow> {};

// Nothing named, nothing of the version, a backup whose data or names are wrong, one of
// another folder or renamed to another version, and a link, a FIFO or a folder where the
// backup belongs: one clear line, the folder and the backups as they were.
TEST_P(RefusedBackupTest, IsRefusedBeforeAnythingIsTouched) {
    const RefusedRow& row = GetParam();
    AddMember(Drive::Local);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const QString genuine = base_ + "genuine/ElozoMentes_1.0.0.zip";
    QDir().mkpath(base_ + "genuine");
    ASSERT_TRUE(RunTool("zip", {"-q", "-r", genuine, "."}, product_));
    QDir().mkpath(Backups());
    const QString argument = row.prepare(genuine, Backups(), base_);
    ASSERT_TRUE(
        RunTool("chown", {"-R", QStringLiteral("%1:%2").arg(a_->member.uid).arg(a_->member.primary),
                          a_->exe + "Archiv"}));
    const QMap<QString, QString> before = TreeOf(product_);
    const QStringList backupsBefore = QDir(Backups()).entryList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);

    const auto agent =
        argument == "-" ? Start(*a_, {}, {kArgRestore}) : Start(*a_, {}, {kArgRestore, argument});
    ASSERT_TRUE(PumpUntil([&] { return !Logged(*agent).filter(kRefused).isEmpty(); }))
        << Logged(*agent).join('\n').toStdString();
    const QString line = Logged(*agent).filter(kRefused).first();
    EXPECT_TRUE(line.startsWith(kRefused + QString::fromUtf8(row.line))) << line.toStdString();
    EXPECT_FALSE(Press(*a_, *agent, 3000)) << "the start button was on for a refused backup";
    agent->Send(CMD_CLOSE);
    EXPECT_TRUE(agent->EndedCleanly());

    EXPECT_EQ(TreeOf(product_), before);
    EXPECT_EQ(QDir(Backups()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                        QDir::NoDotAndDotDot),
              backupsBefore);
    EXPECT_FALSE(QFile::exists(drive_ + "kint.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedBackupTest,
    ::testing::Values(
        RefusedRow{
            "NothingNamed",
            [](const QString&, const QString&, const QString&) { return QStringLiteral("-"); },
            "nincs megadva a mentés"},
        RefusedRow{"NoBackupOfTheVersion",
                   [](const QString& genuine, const QString& backups, const QString&) {
                       QFile::copy(genuine, backups + "ElozoMentes_1.0.0.zip");
                       return QStringLiteral("9.9.9");
                   },
                   "a 9.9.9 verzióról nincs mentés"},
        RefusedRow{"DataDamaged",
                   [](const QString& genuine, const QString& backups, const QString&) {
                       // One byte of the program's stored data changed: its CRC-32 fails.
                       const QString damaged = backups + "ElozoMentes_1.0.0.zip";
                       Python("import sys, zipfile\n"
                              "src, dst = sys.argv[1], sys.argv[2]\n"
                              "with zipfile.ZipFile(src) as z, zipfile.ZipFile(dst, 'w') as o:\n"
                              "    for i in z.infolist():\n"
                              "        o.writestr(i, z.read(i.filename))\n"
                              "with zipfile.ZipFile(dst) as z:\n"
                              "    i = z.getinfo('Kormalva')\n"
                              "data = bytearray(open(dst, 'rb').read())\n"
                              "at = i.header_offset + 30 + len(i.filename) + len(i.extra) + 3\n"
                              "data[at] ^= 0xFF\n"
                              "open(dst, 'wb').write(data)\n",
                              {genuine, damaged});
                       return QStringLiteral("1.0.0");
                   },
                   "a mentés sérült"},
        RefusedRow{"CutShort",
                   [](const QString& genuine, const QString& backups, const QString&) {
                       QFile in(genuine);
                       in.open(QIODevice::ReadOnly);
                       WriteBytes(backups + "ElozoMentes_1.0.0.zip", in.read(in.size() / 2));
                       return QStringLiteral("1.0.0");
                   },
                   "a mentés sérült"},
        RefusedRow{"NameLeadsOut",
                   [](const QString& genuine, const QString& backups, const QString&) {
                       Python("import sys, shutil, zipfile\n"
                              "shutil.copy(sys.argv[1], sys.argv[2])\n"
                              "with zipfile.ZipFile(sys.argv[2], 'a') as z:\n"
                              "    z.writestr('adat/../../kint.txt', b'out')\n",
                              {genuine, backups + "ElozoMentes_1.0.0.zip"});
                       return QStringLiteral("1.0.0");
                   },
                   "a mentés sérült"},
        RefusedRow{
            "AnotherFolder",
            [](const QString&, const QString& backups, const QString& base) {
                WriteBytes(base + "masik/jatek/palya.txt", "level 1");
                RunTool("zip", {"-q", "-r", backups + "ElozoMentes1.0.0.zip", "."}, base + "masik");
                return QStringLiteral("1.0.0");
            },
            "a fájl nem a Kormalva könyvtár mentése"},
        RefusedRow{"RenamedToAnotherVersion",
                   [](const QString& genuine, const QString& backups, const QString&) {
                       QFile::copy(genuine, backups + "ElozoMentes_3.0.0.zip");
                       return QStringLiteral("3.0.0");
                   },
                   "a mentés neve a 3.0.0 verziót adja"},
        RefusedRow{"LinkAtItsName",
                   [](const QString& genuine, const QString& backups, const QString&) {
                       QFile::link(genuine, backups + "ElozoMentes_1.0.0.zip");
                       return QStringLiteral("1.0.0");
                   },
                   "a mentés helyén hivatkozás"},
        RefusedRow{"FifoAtItsName",
                   [](const QString&, const QString& backups, const QString&) {
                       ::mkfifo(QFile::encodeName(backups + "ElozoMentes_1.0.0.zip").constData(),
                                0666);
                       return QStringLiteral("1.0.0");
                   },
                   "a mentés helyén hivatkozás"},
        RefusedRow{"FolderNamedByPath",
                   [](const QString&, const QString& backups, const QString&) {
                       QDir().mkpath(backups + "ElozoMentes_1.0.0.zip");
                       return backups + "ElozoMentes_1.0.0.zip";
                   },
                   "a mentés helyén hivatkozás"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
