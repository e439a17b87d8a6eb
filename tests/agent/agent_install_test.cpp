/*
 * Tests the install and download-only flows against a product 1.0.0 already in the product folder
 * and a signed archive for 2.0.0 published on the web server. InstallTest builds both and writes
 * the cached descriptor naming the archive; Install sends the watcher's request and then the
 * user's permission click, and needs StartAgent first. The checks cover the backup zip under
 * Archiv/ElozoMentes, unpacking over the product folder, the statuses and log lines, and that
 * failures leave the old program in place. The lock-error cases rerun as an ordinary account when
 * started as root.
 */
#include "agent/journal_place.h"
#include "agent_fixture.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

namespace km::test {
namespace {

// The names of a ZIP archive's entries, as Info-ZIP lists them.
QStringList ZipEntries(const QString& path) {
    // unzip -Z1 lists one entry name per line without extracting; it must be on PATH.
    QProcess unzip;
    unzip.start("unzip", {"-Z1", path});
    unzip.waitForFinished();
    QStringList names =
        QString::fromUtf8(unzip.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // Sorted so the comparison does not depend on entry order in the archive.
    names.sort();
    return names;
}

// An installed product 1.0.0 and a new version 2.0.0 published as a signed archive.
class InstallTest : public AgentFixture {
public:
    InstallTest() {
        WriteBytes(product_ + "Kormalva", "old program");
        // This file gives the installed version that the backup name is built from.
        WriteBytes(product_ + "Verzio.txt", "Kormalva Verzio=_1.0.0\r\n");
        WriteBytes(product_ + "Adat/regi.dat", "old data");
        // The new archive adds Adat/uj.dat beside the old Adat/regi.dat, so the tests can tell
        // whether the old files are kept.
        PublishProduct({{"Kormalva", "new program"}, {"Adat/uj.dat", "new data"}});
    }

    void PublishProduct(const QMap<QString, QByteArray>& entries) {
        MakeZip(web_ + "Kormalva-2.0.0.zip", entries);
        PublishProductFile();
    }
    // Re-signs whatever the archive now holds and rewrites the descriptor, so a test can replace
    // the archive's bytes and still pass the signature check.
    void PublishProductFile() {
        maker_.Sign(web_ + "Kormalva-2.0.0.zip", "product", "2.0.0");
        WriteDescriptor(
            {"Kormalva Verzio=2.0.0", "kormalva Cim=" + server_.BaseUrl() + "Kormalva-2.0.0.zip"});
    }

    // The watcher's request and the user's permission.
    void Install() {
        agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
        // An ASSERT in a void helper only returns from the helper; the test itself goes on.
        ASSERT_TRUE(view_.buttonEnabled);
        agent_->Button2Click();
    }

    QString Backup(const QString& name) const { return exe_ + "Archiv/ElozoMentes/" + name; }
};

TEST_F(InstallTest, BacksUpThenUnpacksOverTheProductFolder) {
    StartAgent("rejtve2");
    Install();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALLED});
    EXPECT_EQ(ReadBytes(product_ + "Kormalva"), "new program");
    EXPECT_EQ(ReadBytes(product_ + "Adat/uj.dat"), "new data");
    // Unpacking writes over the folder without clearing it, so files absent from the archive
    // remain.
    EXPECT_EQ(ReadBytes(product_ + "Adat/regi.dat"), "old data");
    // The backup holds the old folder's contents, including the Adat/ directory entry.
    EXPECT_EQ(ZipEntries(Backup("ElozoMentes_1.0.0.zip")),
              QStringList({"Adat/", "Adat/regi.dat", "Kormalva", "Verzio.txt"}));
    const QStringList log = LogMessages();
    const qsizetype permission = log.indexOf("Engedély megadva");
    ASSERT_GE(permission, 0);
    // Only the lines after the permission are checked, so lines from start-up do not count.
    const QStringList tail = log.mid(permission);
    EXPECT_EQ(tail.filter("letöltés indul").size(), 2);
    EXPECT_TRUE(tail.contains("Előző KorMalva verzió mentése."));
    EXPECT_EQ(tail.mid(tail.size() - 2), QStringList({"Kicsomagolás sikerült: " + product_,
                                                      "Telepítés sikeresen befejeződött"}));
    // After a finished install the view is reset: both timers and the button off and progress at
    // 0.
    EXPECT_FALSE(view_.timer2Enabled);
    EXPECT_FALSE(view_.buttonEnabled);
    EXPECT_EQ(view_.progressPosition, 0);
}

TEST_F(InstallTest, EachBackupOfTheSameVersionGetsTheNextFreeName) {
    StartAgent();
    Install();
    // The archive holds no Verzio.txt, so the product still reports 1.0.0 and each backup has the
    // same version; the second and third get _1 and _2.
    Install();
    Install();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_INSTALLED, ST_INSTALLED, ST_INSTALLED}));
    EXPECT_TRUE(QFileInfo::exists(Backup("ElozoMentes_1.0.0.zip")));
    EXPECT_TRUE(QFileInfo::exists(Backup("ElozoMentes_1.0.0_1.zip")));
    EXPECT_TRUE(QFileInfo::exists(Backup("ElozoMentes_1.0.0_2.zip")));
}

TEST_F(InstallTest, FileThatIsNoZipArchiveIsDamagedAndNothingIsUnpacked) {
    // An HTML page signed as the product passes the signature check, so the failure must come from
    // the ZIP check itself.
    WriteBytes(web_ + "Kormalva-2.0.0.zip", "<html>Not here</html>");
    PublishProductFile();
    StartAgent();
    Install();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALL_FAILED});
    EXPECT_EQ(LogMessages().last(), "Hibás a Zip file!");
    EXPECT_EQ(ReadBytes(product_ + "Kormalva"), "old program");
    EXPECT_FALSE(LogMessages().contains("Telepítés sikeresen befejeződött"));
}

TEST_F(InstallTest, ProductHeldOpenByAnotherProcessStopsTheInstallAfterTheBackup) {
    StartAgent();
    agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
    {
        // While the holder keeps the program open, the permission poll must report it in use and
        // keep the button off.
        FileHolder holder(product_ + "Kormalva");
        agent_->Timer2Timer();
        EXPECT_FALSE(view_.buttonEnabled);
        EXPECT_TRUE(view_.label.startsWith("Jelenleg valaki használja"));
        // The product was started after the user's permission.
        agent_->Button2Click();
    }
    EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALL_FAILED});
    EXPECT_EQ(LogMessages().last(), "A KorMalvaet valaki használja");
    EXPECT_TRUE(QFileInfo::exists(Backup("ElozoMentes_1.0.0.zip")));
    EXPECT_EQ(ReadBytes(product_ + "Kormalva"), "old program");
    EXPECT_FALSE(QFileInfo::exists(product_ + "Adat/uj.dat"));
}

TEST_F(InstallTest, ZipSlipEntryIsRefusedAndNothingIsWrittenOutsideTheProductFolder) {
    // Two entries climb out of the product folder, one directly and one through Adat/.
    PublishProduct({{"../kivul.txt", "escaped"},
                    {"Adat/../../kivul2.txt", "escaped"},
                    {"Kormalva", "new program"}});
    StartAgent();
    Install();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALL_FAILED});
    const QStringList log = LogMessages();
    ASSERT_GE(log.size(), 3);
    // The failure is logged with its cause, followed by the message that the old version was
    // restored.
    EXPECT_EQ(log[log.size() - 3], "Kormalva használatban van");
    EXPECT_TRUE(log[log.size() - 2].startsWith("A hiba oka: "))
        << log[log.size() - 2].toStdString();
    EXPECT_EQ(log.last(),
              "Az előző KorMalva verzió visszaállítva, a Kormalva könyvtár változatlan");
    // Every file under the drive must stay inside Kormalva/.
    for (const QString& file : FilesBelow(drive_)) {
        EXPECT_TRUE(file.startsWith("Kormalva/")) << file.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(drive_ + "kivul.txt"));
    EXPECT_FALSE(QFileInfo::exists(drive_ + "kivul2.txt"));
}

TEST_F(InstallTest, ProductFolderFoundWithoutRegardToLetterCase) {
    // Only the letter case of the folder changes; the setting still names the drive.
    QDir(drive_).rename("Kormalva", "KORMALVA");
    StartAgent();
    Install();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALLED});
    EXPECT_EQ(ReadBytes(drive_ + "KORMALVA/Kormalva"), "new program");
}

TEST_F(InstallTest, MissingExecutableIsLoggedAndTheArchiveUnpacked) {
    // Without the program and with no backup asked for, the install goes on and only logs both
    // facts.
    QFile::remove(product_ + "Kormalva");
    settings_["KormalvaElozoVerzioMentese"] = "nincs";
    StartAgent();
    Install();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALLED});
    EXPECT_TRUE(LogMessages().contains("Nincs előző KorMalva verzió mentés."));
    EXPECT_TRUE(LogMessages().contains("A cél könyvtárban nincs is Kormalva"));
    EXPECT_TRUE(QDir(exe_ + "Archiv/ElozoMentes").isEmpty());
}

// Without a product folder: the archive is downloaded first, then the run stops.
class NoProductFolderTest : public InstallTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(NoProductFolderTest, DownloadsThenReportsNoProductFolder) {
    settings_["KormalvaElozoVerzioMentese"] = QString::fromLatin1(GetParam());
    // With KormalvaKonyvtar set to nincs there is no product folder; the click alone starts the
    // run.
    settings_["KormalvaKonyvtar"] = "nincs";
    StartAgent();
    agent_->Button2Click();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_NO_PRODUCT_FOLDER});
    EXPECT_EQ(LogMessages().last(), "Nincs kormalva könyvtar!");
    // The archive is still downloaded before the run stops, whichever backup setting the row uses.
    EXPECT_TRUE(QFileInfo::exists(exe_ + "Archiv/KM2.0.0/Kormalva-2.0.0.zip"));
}

INSTANTIATE_TEST_SUITE_P(Backups, NoProductFolderTest, ::testing::Values("van", "nincs"));

TEST_F(InstallTest, DownloadOnlyBacksUpAndNamesTheFile) {
    StartAgent("rejtve2");
    // Download-only still makes the backup but leaves the installed program untouched.
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    EXPECT_EQ(channel_.statuses, QList<int>{ST_PRODUCT_DOWNLOADED});
    const QString archive = exe_ + "Archiv/KM2.0.0/Kormalva-2.0.0.zip";
    EXPECT_EQ(view_.label, "A Kormalva Program új verziójának letöltés.  Az új verzió "
                           "összecsomagolt (Zippelt) fálját a: \n\r'" +
                               archive + "' néven találja meg.");
    EXPECT_FALSE(view_.buttonVisible);
    EXPECT_TRUE(view_.visible);
    EXPECT_TRUE(QFileInfo::exists(Backup("ElozoMentes_1.0.0.zip")));
    EXPECT_EQ(ReadBytes(product_ + "Kormalva"), "old program");
    EXPECT_EQ(LogMessages().last(), "Letöltés sikeresen befejeződött");
}

// The install lock fails by an error: a file where the updater's hidden folder belongs (any
// member of a shared folder may put one there), or a product folder this ordinary account may
// read but not write. With a backup asked for, the download-only run fails with the cause,
// never a success without the backup; without one the download counts.
struct LockErrorCase {
    // The generated test name suffix.
    const char* name;
    // The backup setting written to the settings file.
    const char* backup;
    // The status the run must end with.
    int status;
    // True makes the product folder read-only; false puts a file where the hidden folder belongs.
    bool readOnlyFolder;
};

class DownloadOnlyLockErrorTest : public InstallTest,
                                  public ::testing::WithParamInterface<LockErrorCase> {};

TEST_P(DownloadOnlyLockErrorTest, FailsWhenTheBackupAskedForCannotBeMade) {
    // The owner's permission bits do not stop root from writing, so under root the case is rerun
    // in a child as an ordinary account and this run only checks that child's result.
    if (GetParam().readOnlyFolder && ::geteuid() == 0) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_TRUE(RunAsOrdinaryAccount(QString::fromLatin1(test->test_suite_name()) + "." +
                                         test->name()));
        return;
    }
    settings_["KormalvaElozoVerzioMentese"] = GetParam().backup;
    if (GetParam().readOnlyFolder) {
        QFile::setPermissions(product_, QFile::ReadOwner | QFile::ExeOwner);
    } else {
        // HiddenFolder ends in a slash; dropping it gives the path where a plain file is written
        // in the folder's place.
        WriteBytes(JournalPlace(product_).HiddenFolder().chopped(1), "not a folder");
    }
    StartAgent("rejtve2");
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    // Restores write permission right after the command so the checks and the temporary folder's
    // removal can work.
    QFile::setPermissions(product_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const bool done = GetParam().status == ST_PRODUCT_DOWNLOADED;
    EXPECT_EQ(channel_.statuses, QList<int>{GetParam().status});
    const QString cause = LastLogLine("A telepítési zár nem vehető fel: ");
    EXPECT_TRUE(cause.contains(JournalPlace(product_).HiddenFolder())) << cause.toStdString();
    EXPECT_EQ(LogMessages().contains("Letöltés sikeresen befejeződött"), done);
    // No backup file may exist in either case: with a backup asked for the run fails, without one
    // none is made.
    EXPECT_TRUE(QDir(exe_ + "Archiv/ElozoMentes").entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(exe_ + "Archiv/KM2.0.0/Kormalva-2.0.0.zip"));
    // The failure must be logged and reported, never shown in a dialog.
    EXPECT_TRUE(dialogs_.calls().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadOnlyLockErrorTest,
    ::testing::Values(LockErrorCase{"BackupAskedFor", "van", ST_INSTALL_FAILED, false},
                      LockErrorCase{"NoBackup", "nincs", ST_PRODUCT_DOWNLOADED, false},
                      LockErrorCase{"ReadOnlyProductFolder", "van", ST_INSTALL_FAILED, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
