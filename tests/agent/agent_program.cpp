/*
 * Drives the agent program and its surroundings from a test process. PumpUntil polls a condition
 * while handling Qt events, and every wait here goes through it, so channel messages keep arriving
 * while a test waits. StandInWatcher queues status posts in arrival order, and PrivateDisplay runs
 * a private X server that InstallUntilStopped clicks into. AgentProgram copies the agent into an
 * exe folder and starts it either directly or as a member through setpriv, optionally inside
 * unshare. It reaches the agent by posts and signals and reads its log back as messages.
 * SetEnvironment and SetHostName take effect only at the next Start.
 */
#include "agent_program.h"

#include "shared/error.h"
#include "shared/protocol.h"
#include "shared/text_file.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace km::test {

// Joins the build's KM_BIN_DIR with the name, which is read as Latin-1.
QString BinFile(const char* name) {
    return QStringLiteral(KM_BIN_DIR "/") + QString::fromLatin1(name);
}

// The condition is tested before the deadline, so a condition that already holds returns true at
// once. False comes only after a check that failed past timeoutMs. Each round handles events for
// at most 50 ms and then sleeps 10 ms.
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
                         // Every post from the agent must carry kMessageParam. Only
                         // WM_WATCHER_STATUS codes are queued; other messages are checked and then
                         // dropped.
                         EXPECT_EQ(param, kMessageParam);
                         if (message == WM_WATCHER_STATUS) {
                             statuses_.append(code);
                         }
                     });
}

int StandInWatcher::NextStatus(int timeoutMs) {
    // The endpoint's handler appends statuses only while events are handled, hence the pumping.
    // Statuses come out oldest first.
    if (!PumpUntil([this] { return !statuses_.isEmpty(); }, timeoutMs)) {
        return 0;
    }
    return statuses_.takeFirst();
}

void StandInWatcher::Send(int command) {
    SystemChannel().Post(kAgentCaption, WM_AGENT_COMMAND, command, kMessageParam);
}

PrivateDisplay::PrivateDisplay() {
    // With -displayfd 1 the server writes its display number to standard output once it is ready.
    server_.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    if (server_.waitForStarted(10000) && server_.waitForReadyRead(20000)) {
        // A line "99" gives the name ":99". If the server fails to start or to write, the name
        // stays empty and Ready reports false.
        name_ = ":" + QString::fromLatin1(server_.readLine().trimmed());
    }
}

PrivateDisplay::~PrivateDisplay() {
    server_.kill();
    server_.waitForFinished(5000);
}

void PrivateDisplay::ClickIn(const QString& captionStart, int x, int y) {
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", name_);
    tool.setProcessEnvironment(environment);
    // %1 stands for the first window the search finds. The position is relative to that window,
    // and button 1 is clicked after a 0.1 s pause.
    tool.start("xdotool",
               {"search", "--onlyvisible", "--name", "^" + captionStart, "mousemove", "--window",
                "%1", QString::number(x), QString::number(y), "sleep", "0.1", "click", "1"});
    tool.waitForFinished(10000);
}

AgentProgram::AgentProgram(const QString& exeFolder)
    : exe_(exeFolder), environment_(QProcessEnvironment::systemEnvironment()) {
    // Puts the built agent into the exe folder. Its output is forwarded to this test's own
    // streams.
    QFile::copy(BinFile("KMletolto"), exe_ + "KMletolto");
    environment_.insert("QT_QPA_PLATFORM", "offscreen");
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
}

AgentProgram::AgentProgram(const QString& exeFolder, const Member& member,
                           const QString& runtimeFolder)
    : AgentProgram(exeFolder) {
    member_ = member;
    // The copy becomes the member's and is executable for it, so setpriv can run it as that
    // account.
    GiveTo(exe_ + "KMletolto", {member.uid, member.primary}, 0755);
    environment_.insert("XDG_RUNTIME_DIR", runtimeFolder);
    // The suppressions of the libraries' caches lie where the account may not read; memory
    // errors still end the program loudly.
    environment_.insert("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0");
}

AgentProgram::~AgentProgram() {
    // A program still running when the object is destroyed is killed and reaped.
    if (process_.state() != QProcess::NotRunning) {
        KillHard();
    }
}

void AgentProgram::SetEnvironment(const QString& name, const QString& value) {
    environment_.insert(name, value);
}

void AgentProgram::Start(const QStringList& arguments) {
    process_.setProcessEnvironment(environment_);
    if (!member_) {
        process_.start(exe_ + "KMletolto", arguments);
        ASSERT_TRUE(process_.waitForStarted(kProgramWaitMs));
        // Without a member, the agent's window shows on this process's channel, so its appearance
        // marks the start.
        ASSERT_TRUE(PumpUntil([] { return SystemChannel().WindowExists(kAgentCaption); }));
        return;
    }
    // The log of the exe folder holds earlier runs' lines too.
    const qsizetype earlier = LogMessages().size();
    const QStringList program =
        SetprivArguments(*member_) + QStringList{exe_ + "KMletolto"} + arguments;
    // With a host name, unshare gives the agent its own UTS namespace. sh receives the host name
    // as $0 and the setpriv arguments as $@.
    if (hostName_.isEmpty()) {
        process_.start("setpriv", program);
    } else {
        // Each step executes the next in the same process: the pid stays the agent's.
        process_.start("unshare", QStringList{"--uts", "--", "sh", "-c",
                                              "hostname \"$0\" && exec setpriv \"$@\"", hostName_} +
                                      program);
    }
    ASSERT_TRUE(process_.waitForStarted(kProgramWaitMs));
    // Its window lives in the member's runtime folder; this run's first line comes after it.
    ASSERT_TRUE(PumpUntil([this, earlier] { return LogMessages().size() > earlier; }));
}

void AgentProgram::Send(int command) {
    // Without a member, the post goes straight from this process. With one, the platform_peer tool
    // posts as the member under the same environment, so the post reaches the member's window.
    if (!member_) {
        SystemChannel().Post(kAgentCaption, WM_AGENT_COMMAND, command, kMessageParam);
        return;
    }
    QProcess post;
    post.setProcessEnvironment(environment_);
    post.setProcessChannelMode(QProcess::ForwardedChannels);
    post.start("setpriv",
               SetprivArguments(*member_) +
                   QStringList{BinFile("platform_peer"), "post", kAgentCaption,
                               QString::number(WM_AGENT_COMMAND), QString::number(command)});
    EXPECT_TRUE(post.waitForFinished(kProgramWaitMs) && post.exitCode() == 0);
}

// Signals the pid Qt started, which is the agent itself because setpriv and the shell exec into
// it.
void AgentProgram::Continue() {
    ::kill(pid_t(process_.processId()), SIGCONT);
}

bool AgentProgram::EndedCleanly(int timeoutMs) {
    // False both when the program is still running at the deadline and when it crashed or exited
    // non-zero.
    if (!PumpUntil([this] { return process_.state() == QProcess::NotRunning; }, timeoutMs)) {
        return false;
    }
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
}

bool AgentProgram::WaitUntilStopped(int timeoutMs) {
    // The path is built once, but the file is reread each round. An unreadable file counts as not
    // stopped.
    const QString statPath = QStringLiteral("/proc/%1/stat").arg(process_.processId());
    return PumpUntil(
        [&] {
            QFile stat(statPath);
            if (!stat.open(QIODevice::ReadOnly)) {
                return false;
            }
            const QByteArray text = stat.readAll();
            // The state follows the command name in parentheses.
            const qsizetype close = text.lastIndexOf(')');
            // For "1234 (KMletolto) T 1 ...", the last ")" is at index 15 and the state letter at
            // 17. Searching from the end keeps a ")" inside the name from misleading the check.
            return close > 0 && text.mid(close + 2, 1) == "T";
        },
        timeoutMs);
}

::testing::AssertionResult AgentProgram::InstallUntilStopped(const QString& step,
                                                             PrivateDisplay& display,
                                                             StandInWatcher& watcher) {
    SetEnvironment("KM_AGENT_PAUSE_AT", step);
    SetEnvironment("DISPLAY", display.Name());
    SetEnvironment("QT_QPA_PLATFORM", "xcb");
    // The log may hold the permission of an earlier run already.
    const QString permission = QStringLiteral("Engedély megadva");
    // Only permission lines beyond this count prove that this run's click landed.
    const qsizetype given = LogMessages().count(permission);
    Start({"rejtve2"});
    // Start's ASSERTs return only from Start itself, so the fatal failure has to be checked here.
    if (::testing::Test::HasFatalFailure()) {
        return ::testing::AssertionFailure() << "the agent did not start";
    }
    watcher.Send(CMD_REQUEST_INSTALL);
    // The click is repeated each round, since the window may not be shown yet when clicking
    // begins. Clicking stops once a new permission line is logged.
    if (!PumpUntil([&] {
            display.ClickIn("KorMalva telep", kButtonX, kButtonY);
            return LogMessages().count(permission) > given;
        })) {
        return ::testing::AssertionFailure() << "the start button was never pressed";
    }
    if (!WaitUntilStopped()) {
        return ::testing::AssertionFailure()
               << "never reached " << step.toStdString() << "; the log:\n"
               << LogMessages().join('\n').toStdString();
    }
    return ::testing::AssertionSuccess();
}

// Sends SIGKILL to the agent's pid and waits up to 10 s for it to be reaped.
void AgentProgram::KillHard() {
    ::kill(pid_t(process_.processId()), SIGKILL);
    process_.waitForFinished(10000);
}

QStringList AgentProgram::LogMessages() const {
    QStringList messages;
    // The window exists a moment before the log does; until the agent clears its name, another
    // member's object may stand there.
    QStringList lines;
    try {
        // A missing or unreadable log gives an empty list.
        lines = ReadTextLines(exe_ + "Archiv/Logolas.log");
    } catch (const Error&) {
        return messages;
    }
    for (const QString& line : lines) {
        // The text after the first ": " is kept, so "TIME: Start" gives "Start". A line without ":
        // " loses only its first character, because indexOf gives -1.
        messages.append(line.mid(line.indexOf(": ") + 2));
    }
    return messages;
}

} // namespace km::test
