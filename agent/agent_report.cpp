#include "agent/agent_report.h"

#include "agent/agent_texts.h"
#include "files/folder_sharing.h"
#include "files/own_name.h"
#include "shared/dates.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <system_error>

namespace km {

using namespace agent_texts;

namespace {

// Removes what is not of the wanted kind at a name of the agent's own; true when something
// was. One that cannot be removed is left to the step that uses the name, whose error names it.
bool Cleared(bool (*clear)(const std::string&), const QString& path) {
    try {
        return clear(QFile::encodeName(path).toStdString());
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace

void AgentReport::OpenLog(const QString& path) {
    const bool cleared = Cleared(ClearForeignEntry, path);
    logStream_ = std::make_unique<LogFile>(path);
    if (cleared) {
        Log(kForeignEntryRemoved + path);
    }
}

void AgentReport::ClearOwnName(const QString& path) {
    if (Cleared(ClearForeignEntry, path)) {
        Log(kForeignEntryRemoved + path);
    }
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
    // The agent's folders are its own: a link there would lead its files elsewhere.
    if (Cleared(ClearForeignFolderEntry, folder)) {
        Log(kForeignEntryRemoved + folder);
    }
    if (!QFileInfo(folder).isDir()) {
        // A shared exe folder's members all write into it: it takes the folder's sharing.
        MakeSharedFolder(QFile::encodeName(folder).toStdString());
        if (logStream_) {
            Log(kFolderCreated + folder + u'/');
        }
    }
    return folder + u'/';
}

} // namespace km
