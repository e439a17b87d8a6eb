/*
 * Links one HTTP transfer to the agent's window and log. The Work, Resumed and Tick calls each
 * check the closing flag and throw to abort. Begin, Work and End update the progress bar and log
 * lines named by the URL's last segment.
 */
#include "agent/transfer_progress.h"

#include "agent/agent_texts.h"
#include "shared/outside_text.h"

#include <QUrl>

namespace km {

using namespace agent_texts;

TransferProgress::TransferProgress(AgentView& view, AgentReport& report, const AgentState& state,
                                   const QString& url)
    : view_(view), report_(report), state_(state), document_(OutsideText(QUrl(url).fileName())) {}

void TransferProgress::Work(qint64 bytesSoFar) {
    Http1Work(bytesSoFar);
    AbortWhenClosing();
}

void TransferProgress::WorkResumed(qint64 position) {
    report_.Log(kTransferResuming.arg(document_).arg(position));
    // After the log line, the bar jumps to the resume position and a closing window is honoured at
    // once.
    Work(position);
}

// Called while no bytes arrive, so the window keeps handling events and can still abort a stalled
// transfer.
void TransferProgress::Tick() {
    view_.ProcessEvents();
    AbortWhenClosing();
}

void TransferProgress::AbortWhenClosing() const {
    if (state_.closing) {
        // The HttpError ends the transfer through the client's ordinary error path.
        throw HttpError(kTransferAborted);
    }
}

void TransferProgress::Http1WorkBegin(qint64 expectedSize) {
    view_.SetProgressMaximum(expectedSize);
    view_.SetProgressPosition(0);
    report_.Log(kTransferStarting + document_);
}

void TransferProgress::Http1Work(qint64 bytesSoFar) {
    view_.SetProgressPosition(bytesSoFar);
    view_.ProcessEvents();
    view_.RepaintProgress();
}

void TransferProgress::Http1WorkEnd() {
    report_.Log(kTransferFinished + document_);
}

} // namespace km
