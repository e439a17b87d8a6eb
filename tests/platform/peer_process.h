#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace km::test {

// Runs the Qt event loop until the condition holds or the time is up; the condition's result.
bool SpinUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// The path of the platform_peer helper program.
QString PeerProgram();

// A platform_peer process whose standard output is read line by line. Killed on destruction.
class PeerProcess {
public:
    explicit PeerProcess(const QStringList& arguments);
    // Another program, for instance setpriv in front of the peer.
    PeerProcess(const QString& program, const QStringList& arguments);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Waits for a line beginning with the text; false when none came in time.
    bool WaitForLine(const QString& prefix, int timeoutMs = 10000);
    // The lines read so far.
    const QStringList& Lines();
    // Waits for the process to end by itself; its exit code, or -1 when it did not end.
    int WaitForExit(int timeoutMs = 10000);
    void CloseInput() { process_.closeWriteChannel(); }
    void KillHard();
    qint64 pid() const { return process_.processId(); }

private:
    void ReadLines();

    QProcess process_;
    QStringList lines_;
};

} // namespace km::test
