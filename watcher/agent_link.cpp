/*
 * Starts the update agent and posts commands to its window through the channel, with the clock
 * timing the waits. A close command is posted only to a running agent, and the time it was posted
 * is kept. Every later start or non-close command first waits, within the window wait limit
 * counted from that post, for the closing agent's window to go. Other commands start a hidden
 * agent when asked and none is running, then are posted once its window appears.
 */
#include "watcher/agent_link.h"

#include "platform/window_waits.h"
#include "shared/error.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "watcher/watcher_texts.h"

namespace km {

namespace {

// The commands after which a hidden agent ends.
bool ClosesAgent(int code) {
    return code == CMD_CLOSE || code == CMD_CLOSE_IF_HIDDEN || code == CMD_NO_UPDATE;
}

// The probe holds the channel by reference and must not outlive it.
WindowProbe WindowProbeOf(Channel& channel) {
    return [&channel](const QString& caption) { return channel.WindowExists(caption); };
}

} // namespace

AgentLink::AgentLink(QString exeFolder, Channel& channel, Launcher& launcher, Dialogs& dialogs,
                     Clock& clock)
    : exeFolder_(std::move(exeFolder)), channel_(channel), launcher_(launcher), dialogs_(dialogs),
      clock_(clock) {}

void AgentLink::SendAgentCommand(int code, bool startIfMissing) {
    if (ClosesAgent(code)) {
        if (AgentRunning()) {
            channel_.Post(kAgentCaption, WM_AGENT_COMMAND, code, kMessageParam);
            // Set only when a close was actually posted; a close to no agent leaves nothing to
            // wait for.
            closeSentAt_ = clock_.Now();
        }
        return;
    }
    WaitForClosingAgent();
    if (!AgentRunning()) {
        if (!startIfMissing) {
            return;
        }
        LaunchAgent(kArgHidden2);
        if (!WaitForWindow(kAgentCaption, WindowProbeOf(channel_), clock_)) {
            dialogs_.ShowMessage(kTextAgentNotStarted);
            return;
        }
    }
    channel_.Post(kAgentCaption, WM_AGENT_COMMAND, code, kMessageParam);
}

void AgentLink::LaunchAgent(const QString& argument) {
    LaunchAgent(QStringList{argument});
}

void AgentLink::LaunchAgent(const QStringList& arguments) {
    WaitForClosingAgent();
    try {
        launcher_.Start(exeFolder_ + kAgentExe, arguments);
    } catch (const std::exception& e) {
        dialogs_.ShowMessage(ShownErrorText(e));
    }
}

bool AgentLink::AgentRunning() {
    return channel_.WindowExists(kAgentCaption);
}

void AgentLink::WaitForClosingAgent() {
    if (!closeSentAt_.isValid()) {
        return;
    }
    // Time left of the limit: with a 20000 ms limit and a close sent 15000 ms ago, 5000 ms are
    // left; a close older than the limit waits not at all.
    const qint64 left = kWindowWaitLimitMs - closeSentAt_.msecsTo(clock_.Now());
    // Cleared before the wait, so each close is waited for at most once, whether or not the agent
    // went.
    closeSentAt_ = {};
    if (left > 0) {
        WaitForWindowGone(kAgentCaption, WindowProbeOf(channel_), clock_, int(left));
    }
}

bool AgentLink::WaitForAgentGone() {
    return WaitForWindowGone(kAgentCaption, WindowProbeOf(channel_), clock_);
}

} // namespace km
