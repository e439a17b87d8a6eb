#include "agent_program.h"
#include "agent_test_support.h"
#include "delta_releases.h"
#include "shared/protocol.h"
#include "shared/text_file.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace km::test {
namespace {

// The files that the new tree holds with other bytes or another mode than the old one: those
// the delta stages and the swap moves.
int ChangedFiles(const QMap<QString, QString>& oldTree, const QMap<QString, QString>& newTree) {
    int changed = 0;
    for (auto it = newTree.begin(); it != newTree.end(); ++it) {
        if (it.value().startsWith("file ") && oldTree.value(it.key()) != it.value()) {
            ++changed;
        }
    }
    return changed;
}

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
    QFile::copy(releases.PublicKeyFile(), exe + "KMkiado.pub");
    for (const QString name : {"Verzio.txt", "Verzio.txt.sig"}) {
        QFile::copy(web + name, exe + name);
    }
    WriteTextLines(exe + "KMfigyelo.ini",
                   {"[KMFIGYELO]", "FrissitoCim=" + server.BaseUrl(), "KormalvaKonyvtar=" + drive,
                    "KormalvaElozoVerzioMentese=nincs", "LeoltesekHelye=" + exe + "Archiv/",
                    "[PROXY]", "ProxyKell=nincs"});

    // A build step for each file of 2.0.0, a swap step for each file it changes.
    const int built = int(releases.NewFiles().size());
    const int changed = ChangedFiles(oldTree, newTree);
    ASSERT_GT(changed, 3);
    enum class After { Untouched, Undone, Finished };
    const struct {
        const char* name;
        QString step;
        After after;
    } points[] = {
        {"first file built", "build:1", After::Untouched},
        {"a later file built", "build:3", After::Untouched},
        {"every file built", "build:" + QString::number(built), After::Untouched},
        {"plan written", "swap:0", After::Undone},
        {"one file in place", "swap:1", After::Undone},
        {"all but one in place", "swap:" + QString::number(changed - 1), After::Undone},
        {"all in place", "swap:" + QString::number(changed), After::Undone},
        {"during the clean-up", "cleanup:0", After::Finished},
    };
    StandInWatcher watcher;
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        QFile::remove(exe + "Archiv/Logolas.log");
        {
            AgentProgram agent(exe);
            ASSERT_TRUE(agent.InstallUntilStopped(point.step, display, watcher));
            const QStringList log = agent.LogMessages();
            EXPECT_EQ(log.filter("letöltés indul - KorMalva200.zip").size(), 0);
            EXPECT_EQ(log.filter("A különbségfájl nem használható").size(), 0);
            agent.KillHard();
        }
        AgentProgram next(exe);
        next.Start({"rejtve2"});
        watcher.Send(CMD_CLOSE);
        ASSERT_TRUE(next.EndedCleanly());
        EXPECT_TRUE(TreeOf(product) == (point.after == After::Finished ? newTree : oldTree));
        EXPECT_EQ(QDir(drive).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"Kormalva"});
        const QStringList log = next.LogMessages();
        EXPECT_EQ(log.filter("Egy megszakadt telepítés visszavonva").size(),
                  point.after == After::Undone ? 1 : 0);
        EXPECT_EQ(log.filter("Egy megszakadt telepítés befejezve").size(),
                  point.after == After::Finished ? 1 : 0);

        // The next row starts from the old version again.
        QDir(product).removeRecursively();
        releases.InstallOld(product);
    }
}

} // namespace
} // namespace km::test
