// The program KMfigyelo itself: one watcher at a time, and its start argument.
#include "watcher_fixture.h"

#include "shared/keys.h"
#include "shared/protocol.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>

namespace km::test {
namespace {

class ProgramTest : public WatcherTest {
protected:
    void SetUp() override {
        // The program reads the system's autostart folder; without one it would stop at a
        // message box that nobody answers here.
        if (!QDir(QStringLiteral("/etc/xdg/autostart")).isReadable()) {
            GTEST_SKIP() << "no system autostart folder";
        }
    }

    ProgramTest() {
        QFile::copy(QStringLiteral(KM_BIN_DIR "/KMfigyelo"), exeFolder() + kWatcherExe);
        QFile::copy(QStringLiteral(KM_BIN_DIR "/km_watcher_standin_agent"),
                    exeFolder() + kAgentExe);
        WriteEstablishedSettings();
    }

    ~ProgramTest() override {
        for (QProcess* watcher : {&first, &second}) {
            watcher->kill();
            watcher->waitForFinished();
        }
        for (const QString& line : AgentLog()) {
            if (line.startsWith(QStringLiteral("start "))) {
                ::kill(line.section(u' ', 1, 1).toInt(), SIGKILL);
            }
        }
    }

    void Run(QProcess& watcher, const QStringList& arguments) {
        watcher.start(exeFolder() + kWatcherExe, arguments);
        ASSERT_TRUE(watcher.waitForStarted());
    }

    static bool WaitUntil(const std::function<bool()>& condition) {
        QElapsedTimer waited;
        waited.start();
        while (!condition()) {
            if (waited.elapsed() > 30000) {
                return false;
            }
            QThread::msleep(50);
        }
        return true;
    }

    QProcess first;
    QProcess second;
};

TEST_F(ProgramTest, SecondStartEndsSilentlyWhileTheFirstRuns) {
    // "rejtve" and "restart" as two arguments are a start with "rejtve": a check at once.
    Run(first, {kArgHidden, QStringLiteral("restart")});
    ASSERT_TRUE(WaitUntil([&] { return !AgentLog().isEmpty(); }));
    EXPECT_TRUE(AgentLog()[0].endsWith(u' ' + kArgAutomatic));
    ASSERT_TRUE(WaitUntil([] { return SystemChannel().WindowExists(kWatcherCaption); }));

    Run(second, {kArgAuto});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(AgentLog().size(), 1);
    EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(ProgramTest, RestartArgumentClosesTheAgentThatStartedIt) {
    SystemLauncher().Start(exeFolder() + kAgentExe, {kArgHidden2});
    ASSERT_TRUE(WaitUntil([] { return SystemChannel().WindowExists(kAgentCaption); }));

    Run(first, {kArgRestart});

    ASSERT_TRUE(
        WaitUntil([&] { return AgentLog().contains(QString::number(CMD_CLOSE_IF_HIDDEN)); }));
    ASSERT_TRUE(WaitUntil([] { return !SystemChannel().WindowExists(kAgentCaption); }));
    ASSERT_TRUE(WaitUntil([] { return SystemChannel().WindowExists(kWatcherCaption); }));
    EXPECT_EQ(first.state(), QProcess::Running);
    // No check was started: the agent was started once, by the test.
    EXPECT_EQ(AgentLog().filter(QStringLiteral("start ")).size(), 1);
}

} // namespace
} // namespace km::test
