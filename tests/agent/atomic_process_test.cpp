/*
 * Runs the real agent as a separate process (AgentProgram) on a private display, talking to it
 * through a StandInWatcher that sends commands and reads statuses. KillPointTest builds a 1.0.0
 * tree, zips a 2.0.0 tree with Info-ZIP and unzips it over a copy to get the expected result. It
 * stops the agent at each install step, kills it there, and checks that the next start recovers
 * one version exactly. Two further tests check that a close command aborts a trickling transfer
 * quickly, and that commands posted behind nested message boxes are all handled.
 */
#include "agent_program.h"
#include "agent_test_support.h"
#include "shared/protocol.h"
#include "shared/text_file.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace km::test {
namespace {

// Version 1.0.0 installed, version 2.0.0 published as an Info-ZIP archive that replaces
// files (modes included), adds files and folders and leaves a file of the old version alone.
class KillPointTest : public ::testing::Test {
protected:
    // The members are initialised in declaration order, so the TempDirs exist before the paths
    // built from them, and web_ exists before server_.
    KillPointTest()
        : exe_(Folder(exeDir_)), web_(Folder(webDir_)), drive_(Folder(driveDir_)),
          product_(drive_ + "Kormalva/"), server_(web_) {
        WriteBytes(product_ + "Kormalva", "#!/bin/sh\necho 1.0.0\n", 0755);
        WriteBytes(product_ + "Verzio.txt", "Kormalva Verzio=_1.0.0\r\n", 0644);
        WriteBytes(product_ + "adat/a.dat", QByteArray(70000, 'a'), 0644);
        WriteBytes(product_ + "adat/b.dat", "old b", 0600);
        WriteBytes(product_ + "regi/csak.dat", "only in the old version", 0644);
        oldTree_ = TreeOf(product_);
        // A copy of the old tree, kept with modes by cp -a, that restores the product folder
        // before each row.
        EXPECT_TRUE(RunTool("cp", {"-a", product_, Folder(workDir_) + "regi"}));

        // The staged tree changes the contents and the mode of adat/b.dat (0600 to 0640), adds
        // files and a deep folder, and has no regi/csak.dat, which must survive the unpack.
        const QString staged = Folder(workDir_) + "uj/";
        WriteBytes(staged + "Kormalva", "#!/bin/sh\necho 2.0.0\n", 0755);
        WriteBytes(staged + "adat/a.dat", QByteArray(90000, 'A'), 0644);
        WriteBytes(staged + "adat/b.dat", "new b", 0640);
        WriteBytes(staged + "adat/c.dat", "new c", 0644);
        for (const char* name : {"f1.dat", "f2.dat", "f3.dat", "f4.dat"}) {
            WriteBytes(staged + name, QByteArray("new ") + name, 0644);
        }
        WriteBytes(staged + "uj/d/e.dat", "deep and new", 0600);
        // Sets the swap step numbers: swap:N for N from 0 to this count.
        newFiles_ = FilesBelow(staged).size();
        // Runs inside the staged folder, so the archive entries are relative to ".".
        EXPECT_TRUE(RunTool("zip", {"-q", "-r", web_ + "Kormalva-2.0.0.zip", "."}, staged));
        maker_.Sign(web_ + "Kormalva-2.0.0.zip", "product", "2.0.0");

        // The new version as Info-ZIP unpacks it over a copy of the old one.
        const QString reference = Folder(workDir_) + "Kormalva/";
        EXPECT_TRUE(RunTool("cp", {"-a", product_, reference}));
        EXPECT_TRUE(RunTool("unzip", {"-q", "-o", web_ + "Kormalva-2.0.0.zip", "-d", reference}));
        newTree_ = TreeOf(reference);

        WriteBytes(exe_ + "KMkiado.pub", maker_.PublicKeyText().toLatin1());
        WriteTextLines(
            exe_ + "Verzio.txt",
            {"Kormalva Verzio=2.0.0", "kormalva Cim=" + server_.BaseUrl() + "Kormalva-2.0.0.zip"});
        // The signature record names the product archive, so the agent will accept it.
        WriteBytes(exe_ + "Verzio.txt.sig",
                   maker_.DescriptorRecordText(ReadBytes(exe_ + "Verzio.txt"), 1,
                                               {{"product", web_ + "Kormalva-2.0.0.zip"}}));
    }

    // backups becomes KormalvaElozoVerzioMentese. The test expects a backup archive only when it
    // is "van".
    void WriteSettings(const QString& backups) {
        WriteTextLines(exe_ + "KMfigyelo.ini",
                       {"[KMFIGYELO]", "FrissitoCim=" + server_.BaseUrl(),
                        "KormalvaKonyvtar=" + drive_, "KormalvaElozoVerzioMentese=" + backups,
                        "MentesekHelye=" + exe_ + "Archiv/ElozoMentes/",
                        "LeoltesekHelye=" + exe_ + "Archiv/", "[PROXY]", "ProxyKell=nincs"});
    }

    TempDir exeDir_;
    TempDir webDir_;
    TempDir driveDir_;
    TempDir workDir_;
    QString exe_;
    QString web_;
    QString drive_;
    QString product_;
    TestMaker maker_;
    TestWebServer server_;
    QMap<QString, QString> oldTree_;
    QMap<QString, QString> newTree_;
    int newFiles_ = 0;
};

// The real agent is stopped at an install step, killed with SIGKILL there, and started again:
// the product folder then holds the old or the new version exactly, modes included, and
// nothing else; the drive holds no journal and the backup folder only a whole backup.
TEST_F(KillPointTest, NextStartLeavesTheOldOrTheNewVersionExactly) {
    PrivateDisplay display;
    if (!display.Ready()) {
        GTEST_SKIP() << "Xvfb could not start";
    }
    // step is passed to InstallUntilStopped as "name:count". newVersion says whether the next
    // start must finish the install instead of undoing it. Each swap point, even after all files,
    // is undone; only the clean-up point finishes.
    struct Point {
        const char* name;
        QString step;
        bool newVersion;
    };
    const std::vector<Point> points = {
        {"after 0 files", "swap:0", false},
        {"after 1 file", "swap:1", false},
        {"half way", "swap:" + QString::number(newFiles_ / 2), false},
        {"all but one", "swap:" + QString::number(newFiles_ - 1), false},
        {"all files", "swap:" + QString::number(newFiles_), false},
        {"during the clean-up", "cleanup:0", true},
    };
    // The hidden journal sits beside the product folder on the drive, and must be there at every
    // stop point.
    const QString journal = drive_ + ".Kormalva.telepites";
    StandInWatcher watcher;
    // Every stop point is tried both with and without a backup.
    for (const QString backups : {"van", "nincs"}) {
        for (const Point& point : points) {
            SCOPED_TRACE((point.name + QStringLiteral(", backups ") + backups).toStdString());
            WriteSettings(backups);
            {
                // The scope destroys the killed process's handle before the next start.
                AgentProgram agent(exe_);
                ASSERT_TRUE(agent.InstallUntilStopped(point.step, display, watcher));
                EXPECT_TRUE(QFileInfo::exists(journal));
                agent.KillHard();
            }
            AgentProgram next(exe_);
            // The next start runs the recovery. CMD_CLOSE then ends it, and it must exit cleanly.
            next.Start({"rejtve2"});
            watcher.Send(CMD_CLOSE);
            ASSERT_TRUE(next.EndedCleanly());

            EXPECT_EQ(TreeOf(product_), point.newVersion ? newTree_ : oldTree_);
            // The drive holds only the product folder, which shows the journal and any staging
            // were removed.
            EXPECT_EQ(EntriesOf(drive_), QStringList{"Kormalva"});
            EXPECT_EQ(EntriesOf(exe_ + "Archiv/ElozoMentes"),
                      backups == "van" ? QStringList{"ElozoMentes_1.0.0.zip"} : QStringList());
            const QStringList log = next.LogMessages();
            // Exactly one recovery message, of the kind the point expects.
            EXPECT_EQ(log.filter(point.newVersion ? "Egy megszakadt telepítés befejezve"
                                                  : "Egy megszakadt telepítés visszavonva")
                          .size(),
                      1);

            // The next row starts from the old version again.
            ASSERT_TRUE(RunTool("rm", {"-rf", product_, exe_ + "Archiv"}));
            ASSERT_TRUE(RunTool("cp", {"-a", Folder(workDir_) + "regi", product_}));
        }
    }
}

// A close command during a transfer that trickles aborts it through the fetch's failure path
// and ends the agent at once, leaving no file behind.
TEST(AgentAbortTest, CloseDuringATricklingTransferEndsTheAgentAtOnce) {
    MakerSite site;
    // A 20000-byte agent is served through the "trickle/" route, and KormalvaKonyvtar=nincs leaves
    // no product folder to handle.
    WriteBytes(site.web + "KMletolto", QByteArray(20000, 'k'));
    site.maker.Sign(site.web + "KMletolto", "agent", "1.1.0");
    WriteTextLines(
        site.exe + "Verzio.txt",
        {"Letolto Verzio=1.1.0", "Letolto Cim=" + site.server.BaseUrl() + "trickle/KMletolto"});
    WriteBytes(site.exe + "Verzio.txt.sig",
               site.maker.DescriptorRecordText(ReadBytes(site.exe + "Verzio.txt"), 1,
                                               {{"agent", site.web + "KMletolto"}}));
    WriteTextLines(
        site.exe + "KMfigyelo.ini",
        {"[KMFIGYELO]", "FrissitoCim=" + site.server.BaseUrl(), "KormalvaKonyvtar=nincs"});
    StandInWatcher watcher;
    AgentProgram agent(site.exe);
    agent.Start({"rejtve2"});
    watcher.Send(CMD_FETCH_AGENT);
    ASSERT_TRUE(
        PumpUntil([&] { return agent.LogMessages().contains("letöltés indul - KMletolto"); }));
    // Waits a further 500 more with nothing to stop early, so the transfer is well under way when
    // the close arrives.
    PumpUntil([] { return false; }, 500);
    QElapsedTimer sinceClose;
    sinceClose.start();
    watcher.Send(CMD_CLOSE);
    // The first status after the close is the fetch failure, showing the abort went through the
    // fetch's own failure path.
    EXPECT_EQ(watcher.NextStatus(), ST_AGENT_FETCH_FAILED);
    const qint64 aborted = sinceClose.elapsed();
    ASSERT_TRUE(agent.EndedCleanly());
    const qint64 ended = sinceClose.elapsed();
    std::printf("close command: transfer aborted after %lld ms, agent ended after %lld ms\n",
                static_cast<long long>(aborted), static_cast<long long>(ended));
    // Both the abort and the exit must come within 1000 ms of the close command.
    EXPECT_LT(aborted, 1000);
    EXPECT_LT(ended, 1000);
    EXPECT_TRUE(agent.LogMessages().contains(
        "Letöltő letöltése hibát okozott: A letöltés megszakítva, mert a letöltő program bezárul"));
    // The aborted fetch leaves no partial file in LE1.1.0.
    EXPECT_EQ(EntriesOf(site.exe + "Archiv/LE1.1.0"), QStringList());
}

// Commands posted while the agent shows message boxes (two nested "Passz" boxes) are all
// handled inside the boxes' own loops, in order, without waiting for a further command.
TEST(AgentModalTest, CommandsPostedBehindMessageBoxesAreAllHandled) {
    TempDir exeDir;
    const QString exe = Folder(exeDir);
    WriteTextLines(exe + "KMfigyelo.ini", {"[KMFIGYELO]", "KormalvaKonyvtar=nincs"});
    StandInWatcher watcher;
    AgentProgram agent(exe);
    agent.Start({"rejtve2"});
    // Each CMD_PASS opens a message box, the second nested in the first.
    watcher.Send(CMD_PASS);
    watcher.Send(CMD_PASS);
    constexpr int kCommands = 6;
    for (int i = 0; i < kCommands; ++i) {
        watcher.Send(CMD_REQUEST_INSTALL);
    }
    // Each of the six requests must be answered in the order sent, with ST_NO_PRODUCT_FOLDER,
    // since the settings give no product folder.
    for (int i = 0; i < kCommands; ++i) {
        EXPECT_EQ(watcher.NextStatus(20000), ST_NO_PRODUCT_FOLDER) << "command " << i;
    }
    EXPECT_EQ(agent.LogMessages().count("Telepítési engedély kérése..."), kCommands);
    watcher.Send(CMD_CLOSE);
    EXPECT_TRUE(agent.EndedCleanly());
}

} // namespace
} // namespace km::test
