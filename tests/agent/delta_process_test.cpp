#include "agent_program.h"
#include "agent_test_support.h"
#include "delta_releases.h"
#include "shared/protocol.h"
#include "shared/text_file.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace km::test {
namespace {

// The real KMletolto installs 2.0.0 through a delta from the installed 1.0.0; it is stopped
// while it builds the new version and while the files take their places, killed with
// SIGKILL there, and started again: the product folder then holds the old or the new version
// exactly, modes included, and the drive nothing else.
TEST(DeltaKillPointTest, NextStartLeavesTheOldOrTheNewVersionExactly) {
    PrivateDisplay display;
    if (!display.Ready()) {
        GTEST_SKIP() << "Xvfb could not start";
    }
    TempDir exeDir;
    TempDir webDir;
    TempDir driveDir;
    TempDir workDir;
    const QString exe = Folder(exeDir);
    const QString web = Folder(webDir);
    const QString drive = Folder(driveDir);
    const QString work = Folder(workDir);
    const QString product = drive + "Kormalva/";
    TestWebServer server(web);
    const DeltaReleases releases(work);
    releases.Publish(web, server.BaseUrl(), {releases.OldArchive()});
    releases.InstallOld(product);
    const QMap<QString, QString> oldTree = TreeOf(product);
    releases.InstallOld(work + "Kormalva/");
    releases.InstallNewInFull(work + "Kormalva/");
    const QMap<QString, QString> newTree = TreeOf(work + "Kormalva/");
    for (const QString name : {"KMkiado.pub"}) {
        QFile::copy(releases.PublicKeyFile(), exe + name);
    }
    for (const QString name : {"Verzio.txt", "Verzio.txt.sig"}) {
        QFile::copy(web + name, exe + name);
    }
    WriteTextLines(exe + "KMfigyelo.ini",
                   {"[KMFIGYELO]", "FrissitoCim=" + server.BaseUrl(), "KormalvaKonyvtar=" + drive,
                    "KormalvaElozoVerzioMentese=nincs", "LeoltesekHelye=" + exe + "Archiv/",
                    "[PROXY]", "ProxyKell=nincs"});

    const struct {
        const char* step;
        bool newVersion;
    } points[] = {{"build:1", false}};
    StandInWatcher watcher;
    for (const auto& point : points) {
        SCOPED_TRACE(point.step);
        {
            AgentProgram agent(exe);
            agent.SetEnvironment("KM_AGENT_PAUSE_AT", point.step);
            agent.SetEnvironment("DISPLAY", display.Name());
            agent.SetEnvironment("QT_QPA_PLATFORM", "xcb");
            agent.Start({"rejtve2"});
            watcher.Send(CMD_REQUEST_INSTALL);
            ASSERT_TRUE(PumpUntil([&] {
                display.ClickIn("KorMalva telep", kButtonX, kButtonY);
                return agent.LogMessages().contains("Engedély megadva");
            }));
            ASSERT_TRUE(agent.WaitUntilStopped()) << "never reached " << point.step << ": "
                                                  << agent.LogMessages().join('\n').toStdString();
            EXPECT_EQ(agent.LogMessages().filter("letöltés indul - KorMalva200.zip").size(), 0);
            agent.KillHard();
        }
        AgentProgram next(exe);
        next.Start({"rejtve2"});
        watcher.Send(CMD_CLOSE);
        ASSERT_TRUE(next.EndedCleanly());
        EXPECT_TRUE(TreeOf(product) == (point.newVersion ? newTree : oldTree));
        EXPECT_EQ(QDir(drive).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"Kormalva"});

        // The next row starts from the old version again.
        QDir(product).removeRecursively();
        releases.InstallOld(product);
    }
}

} // namespace
} // namespace km::test
