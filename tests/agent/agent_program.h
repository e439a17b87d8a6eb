#pragma once

#include "platform/channel.h"
#include "support/accounts.h"

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace km::test {

// How long the process tests wait for a program or a status.
constexpr int kProgramWaitMs = 60000;

// A program built next to the tests (KMletolto, kmkiado, ...).
QString BinFile(const char* name);

// Handles this process's events until the condition holds or the time is up.
bool PumpUntil(const std::function<bool()>& condition, int timeoutMs = kProgramWaitMs);

// The watcher's side of the channel, in this test process: receives the agent's statuses and
// posts commands to it.
class StandInWatcher {
public:
    StandInWatcher();
    // The next status the agent posts, or 0 when none arrives in time.
    int NextStatus(int timeoutMs = kProgramWaitMs);
    void Send(int command);

private:
    ChannelEndpoint endpoint_;
    QList<int> statuses_;
};

// A private X display, so that the agent's real window can be clicked; stopped when destroyed.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    bool Ready() const { return name_.size() > 1; }
    const QString& Name() const { return name_; }
    // Clicks at a point of the visible window whose caption starts with the text (ASCII).
    void ClickIn(const QString& captionStart, int x, int y);

private:
    QProcess server_;
    QString name_;
};

// The start button's middle in the agent's window.
constexpr int kButtonX = 160 + 49;
constexpr int kButtonY = 112 + 12;

// KMletolto copied into a temporary exe folder with its settings, run offscreen unless the
// environment says otherwise.
class AgentProgram {
public:
    explicit AgentProgram(const QString& exeFolder);
    // Run as the member of a shared install (through setpriv), with runtimeFolder (the
    // member's own, 0700) as its runtime folder; the copy of the program is the member's.
    AgentProgram(const QString& exeFolder, const Member& member, const QString& runtimeFolder);
    ~AgentProgram();
    AgentProgram(const AgentProgram&) = delete;
    AgentProgram& operator=(const AgentProgram&) = delete;

    // Adds to the program's environment before Start.
    void SetEnvironment(const QString& name, const QString& value);
    // Runs a member's program in a UTS namespace under this host name, standing for another
    // computer (needs root).
    void SetHostName(const QString& hostName) { hostName_ = hostName; }
    // Starts the program and waits for its window; a failure is a fatal test failure.
    void Start(const QStringList& arguments);
    // Posts a command to the program's window, as its own account when it has one.
    void Send(int command);
    // Lets a stopped program go on.
    void Continue();
    // True when the program ended by itself with exit code 0.
    bool EndedCleanly(int timeoutMs = kProgramWaitMs);
    // Waits until the program has stopped itself (SIGSTOP); false when it did not in time.
    bool WaitUntilStopped(int timeoutMs = kProgramWaitMs);
    // Starts the program on the display to stop itself at the install step (see
    // agent/test_pause.h), has the watcher ask for an install, presses "Telepítés indítása" and
    // waits until the program has stopped there.
    ::testing::AssertionResult InstallUntilStopped(const QString& step, PrivateDisplay& display,
                                                   StandInWatcher& watcher);
    void KillHard();
    // The messages of its log, the date-time text and ": " removed.
    QStringList LogMessages() const;

private:
    QString exe_;
    std::optional<Member> member_;
    QString hostName_;
    QProcessEnvironment environment_;
    QProcess process_;
};

} // namespace km::test
