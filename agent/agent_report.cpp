#include "agent/agent_report.h"

#include "agent/agent_texts.h"
#include "shared/dates.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFileInfo>

namespace km {

using namespace agent_texts;

void AgentReport::OpenLog(const QString& path) {
    logStream_ = std::make_unique<LogFile>(path);
}

void AgentReport::Log(const QString& message) {
    view_.AppendMemoLine(message);
    if (logStream_) {
        logStream_->WriteLine(DateTimeText(clock_.Now()) + QStringLiteral(": ") + message);
    }
}

void AgentReport::PostStatus(int code) {
    channel_.Post(kWatcherCaption, WM_WATCHER_STATUS, code, kMessageParam);
}

void AgentReport::FailRun(const QString& line, int status) {
    if (!line.isEmpty()) {
        Log(line);
    }
    PostStatus(status);
}

bool AgentReport::RefusedWhileBusy(const QString& failurePrefix, int failureStatus) {
    if (!state_.running) {
        return false;
    }
    FailRun(failurePrefix + kOtherRunActive, failureStatus);
    return true;
}

QString AgentReport::EnsureFolder(const QString& base, const QString& name) {
    const QString folder = base + name;
    if (!QFileInfo(folder).isDir()) {
        QDir().mkdir(folder);
        if (logStream_) {
            Log(kFolderCreated + folder + u'/');
        }
    }
    return folder + u'/';
}

} // namespace km
