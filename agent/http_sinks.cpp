#include "agent/http_client.h"

#include "agent/agent_texts.h"

namespace km {

void HttpSink::StartAt(qint64 offset, const HttpValidators&) {
    // Sinks that always start empty: the client asks them for no range.
    if (offset != 0) {
        throw Error(agent_texts::kCannotResumeAt.arg(offset));
    }
}

void MemorySink::Write(const char* data, qsizetype size) {
    if (bytes_.size() + size > limit_) {
        throw Error(agent_texts::kAnswerTooLarge.arg(limit_));
    }
    bytes_.append(data, size);
}

} // namespace km
