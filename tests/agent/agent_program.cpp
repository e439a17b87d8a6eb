#include "agent_program.h"

#include "shared/protocol.h"
#include "shared/text_file.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <gtest/gtest.h>

namespace km::test {

QString BinFile(const char* name) {
    return QStringLiteral(KM_BIN_DIR "/") + QString::fromLatin1(name);
}

bool PumpUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

StandInWatcher::StandInWatcher() : endpoint_(kWatcherCaption) {
    QObject::connect(&endpoint_, &ChannelEndpoint::MessageReceived,
                     [this](int message, int code, int param) {
                         EXPECT_EQ(param, kMessageParam);
                         if (message == WM_WATCHER_STATUS) {
                             statuses_.append(code);
                         }
                     });
}

int StandInWatcher::NextStatus() {
    if (!PumpUntil([this] { return !statuses_.isEmpty(); })) {
        return 0;
    }
    return statuses_.takeFirst();
}

void StandInWatcher::Send(int command) {
    SystemChannel().Post(kAgentCaption, WM_AGENT_COMMAND, command, kMessageParam);
}

AgentProgram::AgentProgram(const QString& exeFolder) : exe_(exeFolder) {
    QFile::copy(BinFile("KMletolto"), exe_ + "KMletolto");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
}

AgentProgram::~AgentProgram() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void AgentProgram::Start(const QStringList& arguments) {
    process_.start(exe_ + "KMletolto", arguments);
    ASSERT_TRUE(process_.waitForStarted(kProgramWaitMs));
    ASSERT_TRUE(PumpUntil([] { return SystemChannel().WindowExists(kAgentCaption); }));
}

bool AgentProgram::EndedCleanly() {
    if (!PumpUntil([this] { return process_.state() == QProcess::NotRunning; })) {
        return false;
    }
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
}

QStringList AgentProgram::LogMessages() const {
    QStringList messages;
    for (const QString& line : ReadTextLines(exe_ + "Archiv/Logolas.log")) {
        messages.append(line.mid(line.indexOf(": ") + 2));
    }
    return messages;
}

} // namespace km::test
