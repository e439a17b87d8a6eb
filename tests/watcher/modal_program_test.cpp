// The program KMfigyelo while it shows message boxes: statuses keep arriving.
#include "watcher_fixture.h"

#include "platform/channel.h"
#include "shared/protocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

namespace km::test {
namespace {

// Statuses posted while the watcher shows its notification boxes (no tray here, so each
// status opens a box in the handler of the one before) are all handled inside the boxes'
// own loops: each answers with its close command before its own box opens.
TEST_F(WatcherTest, StatusesPostedBehindMessageBoxesAreAllHandled) {
    if (!QDir(QStringLiteral("/etc/xdg/autostart")).isReadable()) {
        GTEST_SKIP() << "no system autostart folder";
    }
    QFile::copy(QStringLiteral(KM_BIN_DIR "/KMfigyelo"), exeFolder() + kWatcherExe);
    WriteEstablishedSettings();
    ChannelEndpoint agent(kAgentCaption);
    int closeCommands = 0;
    QObject::connect(&agent, &ChannelEndpoint::MessageReceived, [&](int message, int code, int) {
        if (message == WM_AGENT_COMMAND && code == CMD_CLOSE_IF_HIDDEN) {
            ++closeCommands;
        }
    });
    QProcess watcher;
    watcher.start(exeFolder() + kWatcherExe, {kArgAuto});
    ASSERT_TRUE(watcher.waitForStarted());
    const auto spinUntil = [](const std::function<bool()>& condition) {
        QElapsedTimer waited;
        waited.start();
        while (!condition() && waited.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(10);
        }
        return condition();
    };
    ASSERT_TRUE(spinUntil([] { return SystemChannel().WindowExists(kWatcherCaption); }));

    constexpr int kStatuses = 6;
    for (int i = 0; i < kStatuses; ++i) {
        SystemChannel().Post(kWatcherCaption, WM_WATCHER_STATUS, ST_NO_PRODUCT_FOLDER,
                             kMessageParam);
    }
    EXPECT_TRUE(spinUntil([&] { return closeCommands >= kStatuses; }))
        << closeCommands << " of " << kStatuses << " statuses handled";
    EXPECT_EQ(watcher.state(), QProcess::Running);
    watcher.kill();
    watcher.waitForFinished();
}

} // namespace
} // namespace km::test
