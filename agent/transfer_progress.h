#pragma once

#include "agent/agent_report.h"
#include "agent/agent_state.h"
#include "agent/agent_view.h"
#include "agent/http_client.h"

#include <QString>

namespace km {

// The window's progress of one transfer: raises the progress handlers, keeps the window alive
// while the server sends nothing, and aborts the transfer once the window is closing.
class TransferProgress final : public HttpProgress {
public:
    TransferProgress(AgentView& view, AgentReport& report, const AgentState& state,
                     const QString& url);

    void WorkBegin(qint64 expectedSize) override { Http1WorkBegin(expectedSize); }
    // Logs that the download continues a partial file, and shows where.
    void WorkResumed(qint64 position) override;
    void Work(qint64 bytesSoFar) override;
    void WorkEnd() override { Http1WorkEnd(); }
    void Tick() override;

private:
    // The progress handlers; the document is the last segment of the URL's path.
    void Http1WorkBegin(qint64 expectedSize);
    void Http1Work(qint64 bytesSoFar);
    void Http1WorkEnd();
    void AbortWhenClosing() const;

    AgentView& view_;
    AgentReport& report_;
    const AgentState& state_;
    QString document_;
};

} // namespace km
