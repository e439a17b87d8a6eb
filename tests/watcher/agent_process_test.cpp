// The watcher with a real second process as its agent, over the real channel and launcher:
// starting the agent for a command, answers coming back, and replacing the agent's file.
#include "agent_process_fixture.h"

#include "shared/keys.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace km::test {
namespace {

// In mode 2 with a new version pending, an automatic start only shows a balloon. Clicking it
// launches the agent hidden, which receives the download command and answers with the configured
// status; that status produces the second balloon and clears the pending flag.
TEST_F(AgentProcessTest, ModeTwoBalloonClickStartsTheAgentThatDownloadsAndReports) {
    WriteEstablishedSettings();
    WriteSetting(kKeyUzemMod, QStringLiteral("2"));
    WriteSetting(kKeyUjVerzio, kYes);
    AnswerCommand(CMD_DOWNLOAD_PRODUCT, ST_PRODUCT_DOWNLOADED);
    Start(kArgAuto);
    ASSERT_EQ(tray.balloons.size(), 1);
    ASSERT_FALSE(SystemChannel().WindowExists(kAgentCaption));

    tray.ClickBalloon();

    // The agent is a real process, so its answer arrives later; WaitUntil keeps handling events
    // until it does.
    ASSERT_TRUE(WaitUntil([&] { return tray.balloons.size() == 2; }));
    EXPECT_EQ(tray.balloons[1].title, QStringLiteral("KorMalva verzió Letöltése 3.1.0"));
    EXPECT_EQ(tray.balloons[1].text, QStringLiteral("A letöltés sikeresen befejeződött"));
    EXPECT_EQ(Setting(kKeyUjVerzio), kNo);
    EXPECT_EQ(launcher.starts, (QList<QStringList>{{AgentPath(), kArgHidden2}}));
    // The first line records the agent's start arguments, and the following lines are the commands
    // it received, in order.
    const QStringList log = AgentLog();
    ASSERT_GE(log.size(), 3);
    EXPECT_TRUE(log[0].endsWith(u' ' + kArgHidden2));
    EXPECT_EQ(log[1], QString::number(CMD_DOWNLOAD_PRODUCT));
    EXPECT_EQ(log[2], QString::number(CMD_CLOSE_IF_HIDDEN));
    EXPECT_TRUE(dialogs.calls().isEmpty());
}

// The appended bytes make the archived agent differ from the running one, so equal bytes
// afterwards prove the file was replaced.
TEST_F(AgentProcessTest, FetchedAgentReplacesTheFileOnceTheAgentHasEnded) {
    WriteCachedDescriptor({QStringLiteral("Letolto Verzio=1.1.0")});
    WriteEstablishedSettings();
    WriteSetting(kKeyUjLetolto, kYes);
    const QString source = exeFolder() + QStringLiteral("Archiv/LE1.1.0/") + kAgentExe;
    QDir().mkpath(QFileInfo(source).path());
    QFile::copy(AgentPath(), source);
    {
        QFile grown(source);
        ASSERT_TRUE(grown.open(QIODevice::Append));
        grown.write("new agent");
    }
    // Started outside the watcher's launcher, so the watcher finds the agent already running and
    // never starts it itself.
    SystemLauncher().Start(AgentPath(), {kArgHidden2});
    ASSERT_TRUE(WaitUntil([] { return SystemChannel().WindowExists(kAgentCaption); }));
    // A plain start takes up the pending agent at once.
    Start();
    ASSERT_TRUE(WaitUntil([&] { return AgentLog().contains(QString::number(CMD_FETCH_AGENT)); }));

    // The fetched status is handed to the core directly instead of waiting for the agent to send
    // it.
    Core().HandleStatus(ST_AGENT_FETCHED);

    EXPECT_TRUE(dialogs.calls().isEmpty());
    EXPECT_EQ(ReadBytes(AgentPath()), ReadBytes(source));
    EXPECT_TRUE(QFileInfo(AgentPath()).isExecutable());
    EXPECT_EQ(Setting(kKeyUjLetolto), kNo);
    // The watcher closed the agent and its window is gone, so the file was replaced only after the
    // agent had ended.
    EXPECT_TRUE(AgentLog().contains(QString::number(CMD_CLOSE)));
    EXPECT_FALSE(SystemChannel().WindowExists(kAgentCaption));
}

} // namespace
} // namespace km::test
