#pragma once

#include "watcher_fixture.h"

#include "shared/protocol.h"

#include <QElapsedTimer>
#include <QFile>

#include <csignal>
#include <functional>

namespace km::test {

// The watcher with the stand-in agent (km_watcher_standin_agent) as a real second process in
// its exe folder, over the real channel and launcher; every stand-in started is killed at the
// end.
class AgentProcessTest : public WatcherTest {
protected:
    AgentProcessTest() {
        QFile::copy(QStringLiteral(KM_BIN_DIR "/km_watcher_standin_agent"), AgentPath());
        watcherChannel = &SystemChannel();
        watcherLauncher = &launcher;
        launcher.forward = &SystemLauncher();
        // The window waits poll in real time, without the 20 s limit ever being reached.
        clock.realSleepCapMs = 300;
    }

    ~AgentProcessTest() override {
        form.reset();
        for (const QString& line : AgentLog()) {
            if (line.startsWith(QStringLiteral("start "))) {
                ::kill(line.section(u' ', 1, 1).toInt(), SIGKILL);
            }
        }
    }

    QString AgentPath() const { return exeFolder() + kAgentExe; }

    void AnswerCommand(int command, int status) {
        QFile answers(exeFolder() + QStringLiteral("agent-answers.txt"));
        ASSERT_TRUE(answers.open(QIODevice::Append));
        answers.write(QByteArray::number(command) + '=' + QByteArray::number(status) + '\n');
    }

    // Each stand-in told to close keeps its window this long before it ends.
    void SlowAgentExit(int ms) {
        WriteLines(exeFolder() + QStringLiteral("agent-exit-delay.txt"), {QString::number(ms)});
    }

    // Handles events until the condition holds; false after 20 s.
    static bool WaitUntil(const std::function<bool()>& condition) {
        QElapsedTimer waited;
        waited.start();
        while (!condition()) {
            if (waited.elapsed() > 20000) {
                return false;
            }
            ProcessEvents();
        }
        return true;
    }
};

} // namespace km::test
