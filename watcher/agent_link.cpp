#include "watcher/agent_link.h"

#include "platform/window_waits.h"
#include "shared/error.h"
#include "shared/protocol.h"
#include "watcher/watcher_texts.h"

namespace km {

namespace {

// The commands after which a hidden agent ends.
bool ClosesAgent(int code) {
    return code == CMD_CLOSE || code == CMD_CLOSE_IF_HIDDEN || code == CMD_NO_UPDATE;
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
        const auto exists = [this](const QString& caption) {
            return channel_.WindowExists(caption);
        };
        if (!WaitForWindow(kAgentCaption, exists, clock_)) {
            dialogs_.ShowMessage(kTextAgentNotStarted);
            return;
        }
    }
    channel_.Post(kAgentCaption, WM_AGENT_COMMAND, code, kMessageParam);
}

void AgentLink::LaunchAgent(const QString& argument) {
    WaitForClosingAgent();
    try {
        launcher_.Start(exeFolder_ + kAgentExe, {argument});
    } catch (const std::exception& e) {
        dialogs_.ShowMessage(ErrorText(e));
    }
}

bool AgentLink::AgentRunning() {
    return channel_.WindowExists(kAgentCaption);
}

void AgentLink::WaitForClosingAgent() {
    if (!closeSentAt_.isValid()) {
        return;
    }
    const qint64 left = kWindowWaitLimitMs - closeSentAt_.msecsTo(clock_.Now());
    closeSentAt_ = {};
    if (left > 0) {
        WaitForWindowGone(
            kAgentCaption, [this](const QString& caption) { return channel_.WindowExists(caption); },
            clock_, int(left));
    }
}

bool AgentLink::WaitForAgentGone() {
    const auto exists = [this](const QString& caption) { return channel_.WindowExists(caption); };
    return WaitForWindowGone(kAgentCaption, exists, clock_);
}

} // namespace km
