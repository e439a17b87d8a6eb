#pragma once

#include "platform/channel.h"
#include "platform/dialogs.h"
#include "platform/launcher.h"
#include "shared/clock.h"

#include <QString>

namespace km {

// The watcher's way of starting the update agent and handing it commands.
class AgentLink {
public:
    AgentLink(QString exeFolder, Channel& channel, Launcher& launcher, Dialogs& dialogs,
              Clock& clock);

    // Posts the command to the agent's window. When none exists the command is dropped,
    // unless startIfMissing: then the agent is started with "rejtve2" and the command goes
    // to its window once it appears ("Nem indult el a letöltő program" when it does not).
    void SendAgentCommand(int code, bool startIfMissing);

    // Starts exe folder + "KMletolto" with the one argument, without waiting for it; a start
    // that fails is shown with the error's text.
    void LaunchAgent(const QString& argument);

    // True when the agent's window exists.
    bool AgentRunning();
    // Waits (up to about 20 s) until the agent's window is gone.
    bool WaitForAgentGone();

private:
    QString exeFolder_;
    Channel& channel_;
    Launcher& launcher_;
    Dialogs& dialogs_;
    Clock& clock_;
};

} // namespace km
