#pragma once

#include "platform/channel.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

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
    int NextStatus();
    void Send(int command);

private:
    ChannelEndpoint endpoint_;
    QList<int> statuses_;
};

// KMletolto copied into a temporary exe folder with its settings, run offscreen.
class AgentProgram {
public:
    explicit AgentProgram(const QString& exeFolder);
    ~AgentProgram();
    AgentProgram(const AgentProgram&) = delete;
    AgentProgram& operator=(const AgentProgram&) = delete;

    // Starts the program and waits for its window; a failure is a fatal test failure.
    void Start(const QStringList& arguments);
    // True when the program ended by itself with exit code 0.
    bool EndedCleanly();
    // The messages of its log, the date-time text and ": " removed.
    QStringList LogMessages() const;

private:
    QString exe_;
    QProcess process_;
};

} // namespace km::test
