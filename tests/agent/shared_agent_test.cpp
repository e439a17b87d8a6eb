// The agent on a shared product folder: causes in the log, success after the done mark, a
// download-only run that a stuck journal does not stop, backups on a medium without hard
// links, and what it makes in the exe folder, which the folder's group can write.
#include "agent/journal_place.h"
#include "agent/kept_validators.h"
#include "agent/resumable_file.h"
#include "agent_fixture.h"
#include "shared/protocol.h"
#include "shared/text_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

// Version 1.0.0 installed; 2.0.0 replaces the program, adds "m/uj.dat" and "c.dat".
class SharedAgentTest : public AgentFixture {
public:
    SharedAgentTest() {
        WriteBytes(product_ + "Kormalva", "old program");
        ::chmod(QFile::encodeName(product_ + "Kormalva").constData(), 0755);
        WriteBytes(product_ + "Verzio.txt", "Kormalva Verzio=_1.0.0\r\n");
        MakeZip(web_ + "Kormalva-2.0.0.zip",
                {{"Kormalva", "new program"}, {"m/uj.dat", "new m"}, {"c.dat", "new c"}});
        maker_.Sign(web_ + "Kormalva-2.0.0.zip", "product", "2.0.0");
        WriteDescriptor(
            {"Kormalva Verzio=2.0.0", "kormalva Cim=" + server_.BaseUrl() + "Kormalva-2.0.0.zip"});
    }

    void Install() {
        agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
        agent_->Button2Click();
    }
};

// Where the new version cannot be put, the log names the file and the system's reason
// beside the usual line, and the old version stays.
TEST_F(SharedAgentTest, FailedInstallLogsItsCause) {
    const struct {
        const char* name;
        const char* prepare;
        const char* cause;
    } rows[] = {
        {"file where the new version has a folder", "file", "A mappa helyén fájl áll: "},
        {"link where the new version has a folder", "link", "hivatkozás (link)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(product_ + "m");
        if (QByteArray(row.prepare) == "file") {
            WriteBytes(product_ + "m", "a file");
        } else {
            ASSERT_TRUE(QFile::link(drive_, product_ + "m"));
        }
        channel_.statuses.clear();
        StartAgent("rejtve2");
        Install();
        EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALL_FAILED});
        const QStringList log = LogMessages();
        const qsizetype failed = log.lastIndexOf("Kormalva használatban van");
        ASSERT_GE(failed, 0) << log.join('\n').toStdString();
        EXPECT_TRUE(log.value(failed + 1).startsWith("A hiba oka: "));
        EXPECT_TRUE(log.value(failed + 1).contains(row.cause))
            << log.value(failed + 1).toStdString();
        EXPECT_TRUE(log.value(failed + 1).contains(product_ + "m"))
            << log.value(failed + 1).toStdString();
        EXPECT_EQ(ReadBytes(product_ + "Kormalva"), "old program");
        EXPECT_FALSE(QFileInfo::exists(drive_ + "c.dat"));
        agent_.reset();
    }
}

// A clean-up that fails after the done mark: the install is reported as done, and the next
// start finishes it.
TEST_F(SharedAgentTest, AfterTheDoneMarkSuccessIsReported) {
    installStepHook_ = [](const QString& step, int) {
        if (step == "cleanup") {
            throw std::runtime_error("clean-up cut short");
        }
    };
    StartAgent("rejtve2");
    Install();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALLED});
    const QStringList log = LogMessages();
    EXPECT_TRUE(log.contains("Telepítés sikeresen befejeződött"));
    EXPECT_EQ(log.filter("visszaállítva").size(), 0);
    EXPECT_EQ(log.filter("a régi fájlok eltávolítása a következő indításkor").size(), 1);
    EXPECT_EQ(ReadBytes(product_ + "m/uj.dat"), "new m");
    agent_.reset();
    installStepHook_ = {};
    StartAgent("rejtve2");
    EXPECT_EQ(LogMessages().filter("Egy megszakadt telepítés befejezve").size(), 1);
    EXPECT_EQ(EntriesOf(drive_), QStringList{"Kormalva"});
}

// A journal that cannot be recovered is logged; the download-only run still ends as done.
TEST_F(SharedAgentTest, DownloadOnlyIsNotStoppedByAStuckJournal) {
    const QString journal = JournalPlace(product_).Beside();
    QDir().mkpath(journal);
    WriteBytes(journal + "naplo", "not a plan\n");
    settings_.insert("KormalvaElozoVerzioMentese", "van");
    StartAgent("rejtve2");
    channel_.statuses.clear();
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    EXPECT_EQ(channel_.statuses, QList<int>{ST_PRODUCT_DOWNLOADED});
    const QStringList log = LogMessages();
    EXPECT_GE(log.filter("Egy megszakadt telepítés rendbetétele nem sikerült").size(), 1);
    EXPECT_TRUE(log.contains("Letöltés sikeresen befejeződött"));
}

// The owner record of the lock is written by whichever member installs: its host name is
// shown fit for a log line, never as the controls it holds.
TEST_F(SharedAgentTest, AnotherPlacesOwnerRecordIsShownAsText) {
    const JournalPlace place(product_);
    QDir().mkpath(place.HiddenFolder());
    WriteBytes(place.LockFile(),
               "utes=00000000000000000001\ngep=g\xc3\xa9p\x1b[2J\x07m\xc3\xa1sik\r\n"
               "boot=x\npid=1\nindulas=1\n");
    settings_.insert("KormalvaElozoVerzioMentese", "van");
    StartAgent("rejtve2");
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    const QStringList busy =
        LogMessages().filter("Egy másik helyről éppen KorMalva telepítés folyik");
    ASSERT_FALSE(busy.isEmpty()) << LogMessages().join('\n').toStdString();
    for (const QString& line : busy) {
        EXPECT_TRUE(line.endsWith(QStringLiteral("gép [2J másik, 1"))) << line.toStdString();
    }
}

// The backup folder on an exFAT medium, which has no hard links: every backup takes a name
// of its own, none is replaced, no partial one is left.
TEST_F(SharedAgentTest, BackupsOnAMediumWithoutHardLinks) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting an exFAT image needs root";
    }
    TempDir mediumDir;
    const QString medium = QString::fromStdString(mediumDir.folder());
    const QString image = medium + "stick.img";
    const QString mountPoint = medium + "stick/";
    QDir().mkpath(mountPoint);
    QProcess losetup;
    if (!RunTool("truncate", {"-s", "32M", image}) || !RunTool("mkfs.exfat", {image})) {
        GTEST_SKIP() << "mkfs.exfat (exfatprogs) is missing";
    }
    losetup.start("losetup", {"-f", "--show", image});
    losetup.waitForFinished(60000);
    const QString device = QString::fromLatin1(losetup.readAllStandardOutput()).trimmed();
    if (device.isEmpty() || !RunTool("mount.exfat-fuse", {device, mountPoint})) {
        if (!device.isEmpty()) {
            RunTool("losetup", {"-d", device});
        }
        GTEST_SKIP() << "no loop device or exfat-fuse here";
    }
    settings_.insert("KormalvaElozoVerzioMentese", "van");
    settings_.insert("MentesekHelye", mountPoint);
    for (int run = 0; run < 2; ++run) {
        channel_.statuses.clear();
        StartAgent("rejtve2");
        Install();
        EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALLED})
            << LogMessages().join('\n').toStdString();
        agent_.reset();
    }
    const QStringList backups = EntriesOf(mountPoint);
    RunTool("umount", {mountPoint});
    RunTool("losetup", {"-d", device});
    EXPECT_EQ(backups, QStringList({"ElozoMentes_1.0.0.zip", "ElozoMentes_1.0.0_1.zip"}));
}

// The exe folder of a machine-wide install: set-group-ID, group-writable, a default ACL for
// the group. What the agent makes there the group can write, whatever the umask.
TEST_F(SharedAgentTest, WhatTheAgentMakesKeepsTheExeFolderSharing) {
    if (!RunTool("setfacl", {"-m", "d:g::rwx,d:m::rwx", exe_})) {
        GTEST_SKIP() << "setfacl is missing or the file system has no ACLs";
    }
    ::chmod(QFile::encodeName(exe_).constData(), 02775);
    const QString cut = "Archiv/KM2.0.0/Kormalva-3.0.0.zip";
    const QString cutBytes = "Archiv/KM2.0.0/.Kormalva-3.0.0.zip.letoltes-" + QString(16, u'a');
    const HttpValidators validators = HttpValidators::Checked("\"v1\"", {});
    const mode_t mask = ::umask(022);
    StartAgent("rejtve2");
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    {
        // A download cut short, kept for the next try with the server's validator.
        ResumableFile file(exe_ + cut, QByteArray(64, 'a'), 100);
        file.StartAt(0, validators);
        file.Write("part", 4);
    }
    KeptValidators(exe_ + "Archiv/Verzio.txt.jel").Keep(exe_ + "Verzio.txt", validators);
    // The settings and descriptors as the programs save them; a private file stays private.
    WriteTextLines(exe_ + "uj.txt", {"uj"});
    WriteBytes(exe_ + "titok.ini", "titok");
    ::chmod(QFile::encodeName(exe_ + "titok.ini").constData(), 0600);
    WriteTextLines(exe_ + "titok.ini", {"titok"});
    ::umask(mask);
    struct stat secret {};
    ASSERT_EQ(::stat(QFile::encodeName(exe_ + "titok.ini").constData(), &secret), 0);
    EXPECT_EQ(secret.st_mode & 0777, 0600u) << std::oct << secret.st_mode;
    EXPECT_EQ(channel_.statuses.last(), ST_PRODUCT_DOWNLOADED);
    const struct {
        const char* what;
        QString path;
    } made[] = {
        {"archive folder", "Archiv"},
        {"log", "Archiv/Logolas.log"},
        {"download folder", "Archiv/KM2.0.0"},
        {"download", "Archiv/KM2.0.0/Kormalva-2.0.0.zip"},
        {"download cut short", cutBytes},
        {"its validators", cutBytes + ".jel"},
        {"validators of the kept descriptor", "Archiv/Verzio.txt.jel"},
        {"backup", "Archiv/ElozoMentes/ElozoMentes_1.0.0.zip"},
        {"a new settings or descriptor file", "uj.txt"},
    };
    for (const auto& entry : made) {
        SCOPED_TRACE(entry.what);
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(exe_ + entry.path).constData(), &info), 0);
        const mode_t shared = S_ISDIR(info.st_mode) ? 02070 : 0060;
        EXPECT_EQ(info.st_mode & shared, shared) << std::oct << info.st_mode;
    }
}

} // namespace
} // namespace km::test
