/*
 * Tests how the agent swaps its watcher program on CMD_SWAP_WATCHER and CMD_SWAP_WATCHER_HIDDEN.
 * They use the fixture's fake clock, recording launcher, recording channel and fake view. Each
 * test starts from a descriptor naming version 3.0.0, a new copy in Archiv/FI3.0.0 and an old copy
 * beside the agent. It then checks the file contents, the launches, the log lines and whether the
 * view closed.
 */
#include "agent_fixture.h"
#include "shared/protocol.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace km::test {
namespace {

const QString kWatcherCaption = QStringLiteral("KorMalva frissítés figyelő");

// A new watcher downloaded and checked into its "FI" folder, the old one next to the agent.
class SwapTest : public AgentFixture {
public:
    SwapTest() {
        WriteDescriptor({"Figyelo Verzio=3.0.0", "Figyelo Cim=http://x/KMfigyelo"});
        WriteBytes(exe_ + "Archiv/FI3.0.0/KMfigyelo", "new watcher");
        WriteBytes(exe_ + "KMfigyelo", "old watcher");
    }
};

TEST_F(SwapTest, HiddenSwapCopiesAfterTheWaitAndStartsWithTheRestartArgument) {
    StartAgent("rejtve2");
    agent_->WMAgentCommand(CMD_SWAP_WATCHER_HIDDEN);
    // The hidden swap waits 10000 ms on the fake clock before copying. It posts no status, the
    // agent stays open, and no ".uj-" file is left behind.
    EXPECT_EQ(clock_.sleptMs, 10000);
    EXPECT_EQ(ReadBytes(exe_ + "KMfigyelo"), "new watcher");
    EXPECT_TRUE(QFileInfo(exe_ + "KMfigyelo").isExecutable());
    ASSERT_EQ(launcher_.starts.size(), 1);
    EXPECT_EQ(launcher_.starts.first().first, exe_ + "KMfigyelo");
    EXPECT_EQ(launcher_.starts.first().second, QStringList{"rejtve restart"});
    EXPECT_TRUE(channel_.statuses.isEmpty());
    EXPECT_FALSE(view_.closed);
    EXPECT_EQ(FilesBelow(exe_).filter(".uj-"), QStringList());
}

TEST_F(SwapTest, ShownSwapStartsWithoutArgument) {
    StartAgent();
    agent_->WMAgentCommand(CMD_SWAP_WATCHER);
    ASSERT_EQ(launcher_.starts.size(), 1);
    EXPECT_EQ(launcher_.starts.first().second, QStringList());
}

TEST_F(SwapTest, WatcherThatDoesNotEndLeavesEverythingAndTheAgentCloses) {
    // The channel reports the watcher's window as present throughout, so the agent sees a watcher
    // that never ends.
    channel_.existing.insert(kWatcherCaption);
    StartAgent();
    agent_->WMAgentCommand(CMD_SWAP_WATCHER);
    EXPECT_EQ(LogMessages().last(), "A figyelő program cserélje nem sikerült. A figyelő program "
                                    "nem lépet ki időben.");
    // The expected wait, 20100 ms, is written as 67 × 300.
    EXPECT_EQ(clock_.sleptMs, 67 * 300);
    EXPECT_TRUE(view_.closed);
    EXPECT_EQ(ReadBytes(exe_ + "KMfigyelo"), "old watcher");
    EXPECT_TRUE(launcher_.starts.isEmpty());
}

TEST_F(SwapTest, MissingOrRefusedSourceStartsNothing) {
    StartAgent();
    // No FI3.0.1 folder exists, and ".." as a version is refused. Each of the two attempts logs
    // one failure and starts nothing.
    WriteDescriptor({"Figyelo Verzio=3.0.1", "Figyelo Cim=http://x/KMfigyelo"});
    agent_->WMAgentCommand(CMD_SWAP_WATCHER);
    WriteDescriptor({"Figyelo Verzio=..", "Figyelo Cim=http://x/KMfigyelo"});
    agent_->WMAgentCommand(CMD_SWAP_WATCHER);
    EXPECT_EQ(LogMessages().filter("A figyelő program cserélűje nem sikerült").size(), 2);
    EXPECT_EQ(ReadBytes(exe_ + "KMfigyelo"), "old watcher");
    EXPECT_TRUE(launcher_.starts.isEmpty());
}

TEST_F(SwapTest, FailedStartIsLogged) {
    launcher_.fail = true;
    StartAgent();
    agent_->WMAgentCommand(CMD_SWAP_WATCHER);
    EXPECT_EQ(LogMessages().last(), "A figyelő program indítása nem sikerült: cannot start");
    // The copy comes before the start, so the new watcher stays in place although starting it
    // failed.
    EXPECT_EQ(ReadBytes(exe_ + "KMfigyelo"), "new watcher");
}

TEST_F(SwapTest, OtherFileNameIsCopiedUnderItsNameAndTheUsualWatcherStarted) {
    // The copied file takes its name from the address, while the program started is still
    // KMfigyelo.
    WriteDescriptor({"Figyelo Verzio=3.0.0", "Figyelo Cim=http://x/KMfigyelo2"});
    WriteBytes(exe_ + "Archiv/FI3.0.0/KMfigyelo2", "other");
    StartAgent();
    agent_->WMAgentCommand(CMD_SWAP_WATCHER);
    EXPECT_EQ(ReadBytes(exe_ + "KMfigyelo2"), "other");
    EXPECT_EQ(ReadBytes(exe_ + "KMfigyelo"), "old watcher");
    ASSERT_EQ(launcher_.starts.size(), 1);
    EXPECT_EQ(launcher_.starts.first().first, exe_ + "KMfigyelo");
}

} // namespace
} // namespace km::test
