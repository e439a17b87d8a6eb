// A stand-in for the update agent KMletolto in the watcher's tests. It owns the agent's
// channel endpoint, appends what it sees to "agent-log.txt" beside itself ("start <pid>
// <arguments>", then one command code a line), closes on the commands that close a hidden
// agent, and answers a command with a status when "agent-answers.txt" maps it
// ("103=214" lines). When "agent-exit-delay.txt" holds a number of milliseconds, a closing
// stand-in keeps its endpoint that long, like an agent slow to end on a loaded machine, and
// logs each command that reaches it meanwhile as "lost <code>".
#include "platform/channel.h"
#include "shared/protocol.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QTextStream>
#include <QTimer>

#include <unistd.h>

namespace {

void Record(const QString& folder, const QString& line) {
    QFile log(folder + QStringLiteral("agent-log.txt"));
    if (log.open(QIODevice::Append)) {
        log.write((line + u'\n').toUtf8());
    }
}

QHash<int, int> Answers(const QString& folder) {
    QHash<int, int> answers;
    QFile file(folder + QStringLiteral("agent-answers.txt"));
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> parts = line.trimmed().split('=');
            if (parts.size() == 2) {
                answers.insert(parts[0].toInt(), parts[1].toInt());
            }
        }
    }
    return answers;
}

// The number a file holds, 0 when it is missing.
int ReadNumber(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString folder = QCoreApplication::applicationDirPath() + u'/';
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    Record(folder, QStringLiteral("start %1 %2").arg(::getpid()).arg(arguments.join(u'|')));
    if (km::SystemChannel().WindowExists(km::kAgentCaption)) {
        return 0;
    }
    const QHash<int, int> answers = Answers(folder);
    const int exitDelayMs = ReadNumber(folder + QStringLiteral("agent-exit-delay.txt"));
    bool closing = false;
    km::ChannelEndpoint endpoint(km::kAgentCaption);
    QObject::connect(&endpoint, &km::ChannelEndpoint::MessageReceived, &app,
                     [&](int message, int code, int) {
                         if (message != km::WM_AGENT_COMMAND) {
                             return;
                         }
                         if (closing) {
                             Record(folder, QStringLiteral("lost %1").arg(code));
                             return;
                         }
                         Record(folder, QString::number(code));
                         if (answers.contains(code)) {
                             km::SystemChannel().Post(km::kWatcherCaption, km::WM_WATCHER_STATUS,
                                                      answers.value(code), km::kMessageParam);
                         }
                         if (code == km::CMD_CLOSE || code == km::CMD_CLOSE_IF_HIDDEN ||
                             code == km::CMD_NO_UPDATE) {
                             closing = true;
                             QTimer::singleShot(exitDelayMs, &app, &QCoreApplication::quit);
                         }
                     });
    return QCoreApplication::exec();
}
