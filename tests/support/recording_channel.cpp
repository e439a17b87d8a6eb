/*
 * Plays the other program's windows for tests. WindowExists answers from the existing set and
 * counts down the agent's remaining looks. Post records statuses and the commands a running agent
 * receives, and arms that countdown when CMD_CLOSE arrives.
 */
#include "support/recording_channel.h"

#include "shared/protocol.h"

#include <gtest/gtest.h>

namespace km::test {

bool RecordingChannel::WindowExists(const QString& caption) {
    if (!existing.contains(caption)) {
        return false;
    }
    if (caption != kAgentCaption) {
        return true;
    }
    // A count of zero means this look finds the agent gone. The caption is dropped so every later
    // look misses it too.
    if (agentGoneAfterLooks == 0) {
        existing.remove(caption);
        return false;
    }
    // Only positive counts go down, so -1 stays -1 and the agent never leaves by itself.
    if (agentGoneAfterLooks > 0) {
        --agentGoneAfterLooks;
    }
    return true;
}

void RecordingChannel::Post(const QString& caption, int message, int code, int param) {
    EXPECT_EQ(param, kMessageParam);
    if (caption == kWatcherCaption && message == WM_WATCHER_STATUS) {
        statuses.append(code);
        return;
    }
    ASSERT_EQ(caption, kAgentCaption);
    ASSERT_EQ(message, WM_AGENT_COMMAND);
    // A command posted while the agent's window is absent is not recorded and cannot start the
    // close countdown.
    if (!existing.contains(kAgentCaption)) {
        return;
    }
    commands.append(code);
    if (code == CMD_CLOSE && agentEndsOnClose) {
        agentGoneAfterLooks = looksUntilGoneAfterClose;
    }
}

} // namespace km::test
