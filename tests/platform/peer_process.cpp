/*
 * Implements the test helper that starts a program with QProcess and collects its standard output
 * line by line. Waits run the Qt event loop in short slices through SpinUntil instead of blocking.
 * Every read goes through ReadLines, which appends complete lines to lines_, so earlier lines stay
 * visible to later WaitForLine and Lines calls.
 */
#include "peer_process.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace km::test {

// The condition is checked before the deadline, so a condition that already holds returns true at
// once, even with a zero timeout. Between checks, a local event loop runs for about 10 ms so that
// queued process events can arrive.
bool SpinUntil(const std::function<bool()>& condition, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

QString PeerProgram() {
    return QStringLiteral(KM_BIN_DIR "/platform_peer");
}

PeerProcess::PeerProcess(const QStringList& arguments) : PeerProcess(PeerProgram(), arguments) {}

PeerProcess::PeerProcess(const QString& program, const QStringList& arguments) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(program, arguments);
    process_.waitForStarted();
}

PeerProcess::~PeerProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished();
    }
}

void PeerProcess::ReadLines() {
    while (process_.canReadLine()) {
        lines_.append(QString::fromUtf8(process_.readLine()).trimmed());
    }
}

bool PeerProcess::WaitForLine(const QString& prefix, int timeoutMs) {
    return SpinUntil(
        [&] {
            ReadLines();
            for (const QString& line : lines_) {
                if (line.startsWith(prefix)) {
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

const QStringList& PeerProcess::Lines() {
    ReadLines();
    return lines_;
}

int PeerProcess::WaitForExit(int timeoutMs) {
    if (!SpinUntil([&] { return process_.state() == QProcess::NotRunning; }, timeoutMs)) {
        return -1;
    }
    ReadLines();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

void PeerProcess::KillHard() {
    process_.kill();
    process_.waitForFinished();
}

} // namespace km::test
