#pragma once

#include "platform/channel.h"
#include "platform/dialogs.h"
#include "platform/launcher.h"
#include "shared/clock.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace km {

// The watcher's way of starting the update agent and handing it commands.
class AgentLink {
public:
    AgentLink(QString exeFolder, Channel& channel, Launcher& launcher, Dialogs& dialogs,
              Clock& clock);

    // Posts the command to the agent's window. When none exists the command is dropped,
    // unless startIfMissing: then the agent is started with "rejtve2" and the command goes
    // to its window once it appears ("Nem indult el a letöltő program" when it does not).
    // A command that is no close command first waits for an agent told to close to be gone.
    void SendAgentCommand(int code, bool startIfMissing);

    // Starts exe folder + "KMletolto" with the one argument, without waiting for it, once an
    // agent told to close is gone; a start that fails is shown with the error's text.
    void LaunchAgent(const QString& argument);
    // The same with these arguments (a check the user asked for: "Automata", "Kérésre").
    void LaunchAgent(const QStringList& arguments);

    // True when the agent's window exists.
    bool AgentRunning();
    // Waits (up to about 20 s) until the agent's window is gone.
    bool WaitForAgentGone();

private:
    // An agent told to close keeps its window until its process ends; a command posted
    // meanwhile would end with it, and an agent started meanwhile would find that window and
    // end at once. So the next command or start waits until the agent is gone, for at most
    // the 20 s of a window wait counted from the close command: an agent whose window is
    // shown ignores a close-if-hidden and stays, and is then commanded as it is.
    void WaitForClosingAgent();

    QString exeFolder_;
    Channel& channel_;
    Launcher& launcher_;
    Dialogs& dialogs_;
    Clock& clock_;
    // When the last close command was posted; invalid when no agent may be closing.
    QDateTime closeSentAt_;
};

} // namespace km
