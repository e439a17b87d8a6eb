#pragma once

#include "agent/agent_state.h"
#include "agent/agent_view.h"
#include "agent/log_file.h"
#include "platform/channel.h"
#include "shared/clock.h"

#include <QString>

#include <memory>

namespace km {

// What the agent tells: the lines of its memo and log file, and its statuses to the watcher.
class AgentReport {
public:
    AgentReport(AgentView& view, Channel& channel, Clock& clock, AgentState& state)
        : view_(view), channel_(channel), clock_(clock), state_(state) {}

    // Opens the log file; lines before it reach only the memo. The name is the agent's own:
    // anything but a regular file there is removed first, and that logged. Throws km::Error.
    void OpenLog(const QString& path);
    // Removes anything but a regular file at path, a name of the agent's own, with a log line.
    void ClearOwnName(const QString& path);
    void CloseLog() { logStream_.reset(); }

    void Log(const QString& message);
    void PostStatus(int code);
    // The one ending of every failed operation: its log line (none when empty) and the
    // failure status to the watcher. The archive is not touched: a refused command may end
    // this way in the middle of another run's unpacking.
    void FailRun(const QString& line, int status);
    // True (after logging the refusal and posting the failure) while another transfer or
    // archive run is going on.
    bool RefusedWhileBusy(const QString& failurePrefix, int failureStatus);
    // base + name made a folder when missing (logged once the log is open); returns it with a
    // trailing '/'. Anything else at that name, a link among them, is removed first, with a
    // log line. A failed creation shows only when the folder is used.
    QString EnsureFolder(const QString& base, const QString& name);

private:
    AgentView& view_;
    Channel& channel_;
    Clock& clock_;
    AgentState& state_;
    std::unique_ptr<LogFile> logStream_;
};

} // namespace km
